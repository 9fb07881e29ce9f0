// CPU temperature for the heartbeat, from the thermal file of the settings
// (millidegrees Celsius). Heartbeat thread only.
#pragma once

// The last reading as "%.2f°C" (UTF-8), at most 19 bytes; empty until the
// first read.
const char* temperature_text();
// 0, or 1 when the temperature file cannot be opened (the text keeps its
// previous value then).
int heat_tem();
