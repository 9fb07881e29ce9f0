// ADS1115 converter at 0x48: four single-ended inputs on the +-6.144 V range,
// one single-shot conversion per read.
#pragma once

#include <cstdint>

// Each is one whole bus transaction.
void ads1115_write_register(uint8_t reg, uint16_t value);
int16_t ads1115_read_conversion();
// Volts at input 0..3 (about 10 ms: one conversion); -1.0 for any other channel,
// without bus traffic. Holds the bus for the whole conversion.
float ads1115_read_channel(int channel);
