// The inbound commands tests send, written as the app writes them.
#pragma once

#include <string>

namespace cartest {

// Drive (message 3): mode 1 forward, 2 backward, 3 left, 4 right; val 0..255.
inline std::string drive_message(int val, int mode = 1) {
  return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":)" + std::to_string(mode) +
         R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{"pin":0,"val":0}}})";
}

// Pin command (message 4): switch one output on (1) or off (0).
inline std::string pin_message(int pin, int val) {
  return R"({"head":{"message_type":4},"body":{"pin_setctrl":{"pin":)" + std::to_string(pin) + R"(,"val":)" +
         std::to_string(val) + R"(},"pwm_ctrl":{}}})";
}

}  // namespace cartest
