// INA226 power monitor. Configured and calibrated once at start-up; after that
// it converts continuously on its own and reads only fetch its latest results.
// No read can tell an absent chip: its registers read as 0xFFFF (-1).
#include "sensors/INA226.h"

#include "sensors/softiic.h"

namespace {

// Written once by the calibration, on the initial thread before the service
// threads exist.
float s_current_lsb = 0.0f;

constexpr uint8_t ina226_address = 0x40;
constexpr uint8_t reg_configuration = 0x00;
constexpr uint8_t reg_bus_voltage = 0x02;
constexpr uint8_t reg_current = 0x04;
constexpr uint8_t reg_calibration = 0x05;

// Averaging 1, bus and shunt conversion 1.1 ms each, both continuous: the
// chip's power-on value, written anyway so a warm restart starts from it.
constexpr uint16_t configuration_word = 0x4127;

void write_register(uint8_t reg, uint16_t value) {
  std::lock_guard lock(i2c_bus_lock());
  i2c_register_write_locked(ina226_address, reg, value);
}

int16_t read_register(uint8_t reg) {
  std::lock_guard lock(i2c_bus_lock());
  return static_cast<int16_t>(i2c_register_read_locked(ina226_address, reg));
}

}  // namespace

bool ina226_configure() {
  write_register(reg_configuration, configuration_word);
  return true;
}

float ina226_current_lsb() { return s_current_lsb; }

bool ina226_calibrate(float shunt_ohm, float max_current_a) {
  s_current_lsb = max_current_a / 32767.0f;
  const float lsb_times_shunt = s_current_lsb * shunt_ohm;
  const double calibration = 0.00512 / static_cast<double>(lsb_times_shunt);
  // Out-of-range arguments would make the conversion to 16 bits undefined;
  // held to the register's range instead (0.01 ohm, 5 A gives 3355).
  uint16_t value = 0;
  if (calibration >= 65535.0) {
    value = 0xFFFF;
  } else if (calibration > 0.0) {
    value = static_cast<uint16_t>(calibration);
  }
  write_register(reg_calibration, value);
  return true;
}

int ina225_init() {
  ina226_configure();
  ina226_calibrate(0.01f, 5.0f);
  return 0;
}

float ina226_readbusvoltage() {
  return static_cast<float>(read_register(reg_bus_voltage)) * 0.00125f;
}

// The shunt is wired so that the chip counts discharge as negative.
float ina226_readcurrent() {
  return static_cast<float>(-static_cast<int>(read_register(reg_current))) * s_current_lsb;
}
