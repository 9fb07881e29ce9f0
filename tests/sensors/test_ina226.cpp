// The power monitor driver against the simulated INA226: set-up bytes,
// register-to-unit conversions (register values chosen through the sensors
// file), an absent chip, and a sensors file that changes while running.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sim/sim_board.h"
#include "sensors/INA226.h"
#include "sensors/softiic.h"
#include "tests/support/sandbox.h"
#include "tests/support/sim_chips.h"

namespace {

using lines = std::vector<std::string>;

class Ina226 : public ::testing::Test {
 protected:
  void SetUp() override {
    cartest::board_with_default_chips();
  }
  void sensors(const std::string& text) { cartest::use_sensors(box_, text); }
  cartest::sandbox box_;
};

uint16_t raw_read(uint8_t reg) {
  std::lock_guard lock(i2c_bus_lock());
  return i2c_register_read_locked(0x40, reg);
}

void raw_write(uint8_t reg, uint16_t value) {
  std::lock_guard lock(i2c_bus_lock());
  i2c_register_write_locked(0x40, reg, value);
}

constexpr float lsb = 5.0f / 32767.0f;

}  // namespace

TEST_F(Ina226, InitConfiguresThenCalibrates) {
  sim::record(true);
  EXPECT_EQ(ina225_init(), 0);
  EXPECT_EQ(sim::recorded(), (lines{"i2c 40 w 00 41 27", "i2c 40 w 05 0d 1b"}));
  EXPECT_FLOAT_EQ(ina226_current_lsb(), 1.5259255e-4f);
  EXPECT_EQ(raw_read(0x00), 0x4127);
  EXPECT_EQ(raw_read(0x05), 0x0D1B);
}

TEST_F(Ina226, CurrentRegisterIsZeroUntilCalibratedAndAfterReset) {
  EXPECT_EQ(raw_read(0x04), 0);
  ina225_init();
  EXPECT_EQ(raw_read(0x04), 0x0CCC);  // 0.5 A: 2000 shunt steps x 3355 / 2048
  sim::reset();
  softiic_init();
  EXPECT_EQ(raw_read(0x05), 0);
  EXPECT_EQ(raw_read(0x04), 0);
}

TEST_F(Ina226, RegistersConvertToVoltsAndAmperes) {
  enum class quantity { volts, amperes };
  struct row {
    const char* file;     // nullptr: no sensors file
    int calibration;      // written over the driver's, or -1
    quantity q;
    const char* trace;
    float expected;
  };
  const row rows[] = {
      {"bus_voltage=10.24\n", -1, quantity::volts, "i2c 40 r 02 20 00", 10.24f},
      {"bus_voltage=-40.96\n", -1, quantity::volts, "i2c 40 r 02 80 00", -40.96f},
      {"bus_voltage=40.95875\n", -1, quantity::volts, "i2c 40 r 02 7f ff", 40.95875f},
      {"bus_voltage=99\n", -1, quantity::volts, "i2c 40 r 02 7f ff", 40.95875f},  // held
      {nullptr, -1, quantity::volts, "i2c 40 r 02 25 80", 12.0f},                 // default
      // Calibration 2048 makes the Current register the shunt steps
      // themselves: 0.064 A is 256 steps of 2.5 uV across 0.01 ohm.
      {"current=0.064\n", 0x0800, quantity::amperes, "i2c 40 r 04 01 00", -0.0390637f},
      {"current=-0.064\n", 0x0800, quantity::amperes, "i2c 40 r 04 ff 00", 0.0390637f},
      // With the driver's 3355: -3276.37 truncates toward zero.
      {"current=-0.5\n", -1, quantity::amperes, "i2c 40 r 04 f3 34", 3276 * lsb},
      {nullptr, -1, quantity::amperes, "i2c 40 r 04 0c cc", -3276 * lsb},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.trace);
    sim::reset();
    softiic_init();
    if (r.file != nullptr) {
      sensors(r.file);
    } else {
      unsetenv("CAR_SIM_SENSORS");
    }
    ina225_init();
    if (r.calibration >= 0) raw_write(0x05, static_cast<uint16_t>(r.calibration));
    sim::record(true);
    const float v = r.q == quantity::volts ? ina226_readbusvoltage() : ina226_readcurrent();
    EXPECT_EQ(sim::recorded(), lines{r.trace});
    // Seven significant digits, as the values are stated.
    EXPECT_NEAR(v, r.expected, 1e-6 * std::fabs(r.expected));
  }
}

TEST_F(Ina226, AbsentChipReadsMinusOneStep) {
  sensors("ina226=0\n");
  ina225_init();
  sim::record(true);
  EXPECT_FLOAT_EQ(ina226_readbusvoltage(), -0.00125f);
  EXPECT_FLOAT_EQ(ina226_readcurrent(), 1.5259255e-4f);
  EXPECT_EQ(sim::recorded(), (lines{"i2c 40 r 02 ff ff", "i2c 40 r 04 ff ff"}));
}

// Same length, written straight after a read: a change within one tick of
// the file system's clock must not be missed.
TEST_F(Ina226, SensorsFileChangesArePickedUp) {
  ina225_init();
  sensors("bus_voltage=5.0\n");
  EXPECT_FLOAT_EQ(ina226_readbusvoltage(), 5.0f);
  sensors("bus_voltage=7.5\n");
  EXPECT_FLOAT_EQ(ina226_readbusvoltage(), 7.5f);
  sensors("ina226=0\n");
  EXPECT_FLOAT_EQ(ina226_readbusvoltage(), -0.00125f);
  sensors("# back\nina226 = 1\nbus_voltage = 3.75\n");
  EXPECT_FLOAT_EQ(ina226_readbusvoltage(), 3.75f);
}
