// Placeholder until the I2C master lands.
#include "sensors/softiic.h"

int scl_pin = 1;
int sda_pin = 0;

int softiic_init() { return 0; }
void i2c_delay() {}
void i2c_start() {}
void i2c_stop() {}
void i2c_write_byte(uint8_t) {}
uint8_t i2c_read_byte(uint8_t) { return 0xFF; }
std::mutex& i2c_bus_lock() {
  static std::mutex m;
  return m;
}
