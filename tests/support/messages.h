// The inbound commands tests send, written as the app writes them.
#pragma once

#include <string>

namespace cartest {

// Drive (message 3): mode 1 forward, 2 backward, 3 left, 4 right; val 0..255.
// send, when not negative: a number naming this one send among many of the
// same val, in a head member the vehicle does not read (its black box keeps
// the payload as it came). head_extra: more head members, with their leading
// comma (a proof of freshness).
inline std::string drive_message(int val, int mode = 1, int send = -1, const std::string& head_extra = "") {
  const std::string tag = (send >= 0 ? R"(,"send":)" + std::to_string(send) : "") + head_extra;
  return R"({"head":{"message_type":3)" + tag + R"(},"body":{"pwm_ctrl":{"type":0,"mode":)" +
         std::to_string(mode) + R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{"pin":0,"val":0}}})";
}

// Pin command (message 4): switch one output on (1) or off (0).
inline std::string pin_message(int pin, int val, const std::string& head_extra = "") {
  return R"({"head":{"message_type":4)" + head_extra + R"(},"body":{"pin_setctrl":{"pin":)" + std::to_string(pin) + R"(,"val":)" +
         std::to_string(val) + R"(},"pwm_ctrl":{}}})";
}

}  // namespace cartest
