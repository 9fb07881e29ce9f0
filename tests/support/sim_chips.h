// The simulated board with its two measuring chips, as the sensor and pin
// command tests set it up.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sim/sim_board.h"
#include "sensors/softiic.h"
#include "tests/support/sandbox.h"

namespace cartest {

// Pins at power-on and an idle bus; both chips answer with their defaults
// (no sensors file).
inline void board_with_default_chips() {
  unsetenv("CAR_SIM_SENSORS");
  sim::reset();
  softiic_init();
}

// Writes the chips' sensors file into the sandbox and points them at it.
inline void use_sensors(const sandbox& box, const std::string& text) {
  const std::string path = box.path("sensors.conf");
  sandbox::write_file(path, text);
  setenv("CAR_SIM_SENSORS", path.c_str(), 1);
}

// The recorded calls without the I2C transactions.
inline std::vector<std::string> recorded_pin_calls() {
  std::vector<std::string> out;
  for (auto& line : sim::recorded()) {
    if (line.rfind("i2c ", 0) != 0) out.push_back(line);
  }
  return out;
}

}  // namespace cartest
