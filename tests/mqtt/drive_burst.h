// An operator's drive burst against the real controller, measured from
// outside: drive commands at 20 Hz through the broker, then letting go, and
// from the GPIO trace when each one acted and when the vehicle came to rest.
// The car 0101 is used: forward val 151 writes "pwmWrite 21 59", val 141
// "pwmWrite 21 60", the rest is 75.
#pragma once

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/sandbox.h"
#include "tests/support/messages.h"

namespace drivetest {

using namespace std::chrono_literals;

const std::string c_car_id = "12010100000001";

inline long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct sent_command {
  long long ns;  // just before the publish
  int value;     // the pwmWrite on pin 21 it must cause
};

// count commands, one every 50 ms, alternating between the two values so that
// each one's write can be told from its neighbour's.
inline std::vector<sent_command> drive_burst(cartest::mqtt_client& app, int count = 40) {
  std::vector<sent_command> sent;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const bool odd = i % 2 != 0;
    sent.push_back({now_ns(), odd ? 60 : 59});
    EXPECT_EQ(app.publish("app2dev/" + c_car_id, cartest::drive_message(odd ? 141 : 151)), MOSQ_ERR_SUCCESS);
    std::this_thread::sleep_until(start + (i + 1) * 50ms);
  }
  return sent;
}

// What the trace shows about a burst.
struct burst_outcome {
  double worst_late_ms = 0;         // the slowest command, from its publish to its write
  double first_late_ms = 0;         // the first command
  double last_drive_after_ms = 0;   // last drive write after the last command was sent
  double rest_after_ms = -1;        // first rest write after the last drive write, from the last command; -1 none
  int drive_writes = 0;             // writes of 59 or 60 on pin 21 from the first command on
  bool driving_at_end = false;      // the last write on pin 21 is not the rest
};

inline burst_outcome measure(const std::vector<sent_command>& sent, const std::vector<std::string>& trace_lines) {
  burst_outcome out;
  const auto trace = cartest::parse_trace(trace_lines);
  std::vector<std::pair<long long, int>> pin21;  // (ns, value)
  for (const auto& t : trace) {
    int value = 0;
    if (std::sscanf(t.call.c_str(), "pwmWrite 21 %d", &value) == 1) pin21.emplace_back(t.ns, value);
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    double late = 1e9;
    for (const auto& [ns, value] : pin21) {
      if (ns >= sent[i].ns && value == sent[i].value) {
        late = (ns - sent[i].ns) / 1e6;
        break;
      }
    }
    if (i == 0) out.first_late_ms = late;
    out.worst_late_ms = std::max(out.worst_late_ms, late);
  }
  const long long last_sent = sent.back().ns;
  long long last_drive = 0;
  for (const auto& [ns, value] : pin21) {
    if (ns < sent.front().ns || (value != 59 && value != 60)) continue;
    ++out.drive_writes;
    last_drive = ns;
  }
  out.last_drive_after_ms = (last_drive - last_sent) / 1e6;
  for (const auto& [ns, value] : pin21) {
    if (ns > last_drive && value == 75) {
      out.rest_after_ms = (ns - last_sent) / 1e6;
      break;
    }
  }
  out.driving_at_end = pin21.empty() || pin21.back().second != 75;
  return out;
}

inline std::string describe(const burst_outcome& o) {
  char text[256];
  std::snprintf(text, sizeof text,
                "first command acted after %.1f ms, slowest after %.1f ms; last drive write %.1f ms after the last "
                "command, at rest %.1f ms after it; %d drive writes",
                o.first_late_ms, o.worst_late_ms, o.last_drive_after_ms, o.rest_after_ms, o.drive_writes);
  return text;
}

}  // namespace drivetest
