// Placeholder until the converter lands.
#include "sensors/ads1115.h"

void ads1115_write_register(uint8_t, uint16_t) {}
int16_t ads1115_read_conversion() { return -1; }
float ads1115_read_channel(int channel) { return channel < 0 || channel > 3 ? -1.0f : -0.0001875f; }
