// CPU temperature for the heartbeat. Heartbeat thread only.
#pragma once

extern char g_temperature[20];  // "%.2f°C"; empty until first read
int heat_tem();                 // 0, or 1 when the temperature file cannot be opened
