// Placeholder until the heartbeat lands.
#include "sensors/temperature.h"

char g_temperature[20] = "";
int heat_tem() { return 1; }
