// Placeholder until the power monitor lands.
#include "sensors/INA226.h"

float currentLSB = 0.0f;
int ina225_init() { return 0; }
bool ina226_configure() { return true; }
bool ina226_calibrate(float, float) { return true; }
float ina226_readbusvoltage() { return -0.00125f; }
float ina226_readcurrent() { return 0.0f; }
