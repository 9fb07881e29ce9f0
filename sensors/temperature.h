// CPU temperature for the heartbeat, from the thermal file of the settings
// (millidegrees Celsius). Heartbeat thread only.
#pragma once

extern char g_temperature[20];  // "%.2f°C" (UTF-8); empty until first read
// 0, or 1 when the temperature file cannot be opened (the text keeps its
// previous value then).
int heat_tem();
