// INA226 power monitor at 0x40 with a 0.01 ohm shunt.
#pragma once

#include <cstdint>

// Amperes per bit of the Current register; 0 until calibrated.
float ina226_current_lsb();

int ina225_init();  // configure and calibrate; always 0
bool ina226_configure();
bool ina226_calibrate(float shunt_ohm, float max_current_a);
float ina226_readbusvoltage();  // volts
float ina226_readcurrent();     // amperes, sign inverted as the wiring has it
