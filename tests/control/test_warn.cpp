// The voltage alarm on the simulated board: the bands at their edges (the
// measured float widened to double), the order of the pin commands, the
// buzzer permission and the warnings.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "control/gpio_control.h"
#include "modules/logger/mylog.h"
#include "platform/gpio.h"
#include "platform/sim/sim_board.h"
#include "control/warn.h"
#include "common/server_settings.h"
#include "tests/support/sandbox.h"
#include "tests/support/sim_chips.h"

using cartest::sandbox;
using strings = std::vector<std::string>;

namespace {

// "[WARN] 电压警告" style: level and message of every log record.
strings log_records(const sandbox& box) {
  // A record is kept from its first " [" on, without the blank, so whatever stands before the
  // level is dropped. A line without " [" is skipped and does not count as a record.
  strings out;
  for (const auto& line : cartest::read_lines(box.home_path("log/log.log"))) {
    const size_t open = line.find(" [");
    if (open != std::string::npos) out.push_back(line.substr(open + 1));
  }
  return out;
}

// The lists are compared element by element, so the order of the writes matters as much as their
// values. Without the buzzer the battery-change list has no write to pin 22 at all, not even a 0.
const strings c_all_off = {"digitalWrite 20 0", "digitalWrite 22 0", "digitalWrite 16 0"};
const strings c_warning = {"digitalWrite 16 1", "digitalWrite 20 0", "digitalWrite 22 0"};
const strings c_change = {"digitalWrite 20 1", "digitalWrite 16 1"};
const strings c_change_buzzer = {"digitalWrite 20 1", "digitalWrite 22 1", "digitalWrite 16 1"};

class VoltageAlarm : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sandbox is a member and so exists before SetUp runs; that is why this log lands where
    // log_records(box_) looks for it.
    ASSERT_EQ(mylog_init(), 0);
    sim::reset();
    device_init(101);  // a car: no background task touches the board
  }

  sandbox box_;
};

}  // namespace

TEST_F(VoltageAlarm, BandsWithAndWithoutBuzzer) {
  struct row {
    float volts;
    bool buzzer;
    double warn;  // thresholds
    double err;
    strings writes;
    std::string warning;  // "" for none
  };
  const float above_warn = std::nextafter(10.7f, 11.0f);  // 10.7000008
  const float above_err = std::nextafter(9.7f, 10.0f);    // 9.7000008
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<row> rows = {
      // Defaults: warning below 10.7, battery change below 9.7.
      {12.0f, false, 10.7, 9.7, c_all_off, ""},
      {10.8f, false, 10.7, 9.7, c_all_off, ""},
      {above_warn, false, 10.7, 9.7, c_all_off, ""},
      {10.7f, false, 10.7, 9.7, c_warning, "电压警告"},  // held as 10.6999998
      {10.5f, false, 10.7, 9.7, c_warning, "电压警告"},
      {above_err, false, 10.7, 9.7, c_warning, "电压警告"},
      {9.7f, false, 10.7, 9.7, c_change, "换电警告"},  // held as 9.6999998
      {9.5f, false, 10.7, 9.7, c_change, "换电警告"},
      {0.0f, false, 10.7, 9.7, c_change, "换电警告"},
      {nan, false, 10.7, 9.7, {}, ""},
      // Buzzer allowed: it sounds with the battery-change alarm only.
      {10.8f, true, 10.7, 9.7, c_all_off, ""},
      {10.7f, true, 10.7, 9.7, c_warning, "电压警告"},
      {9.7f, true, 10.7, 9.7, c_change_buzzer, "换电警告"},
      {9.0f, true, 10.7, 9.7, c_change_buzzer, "换电警告"},
      // Thresholds the wrong way round: no middle band.
      {10.5f, false, 10.7, 11.0, c_change, "换电警告"},
      {10.7f, false, 10.7, 11.0, c_change, "换电警告"},
      {10.8f, false, 10.7, 11.0, c_all_off, ""},
  };
  for (const auto& r : rows) {
    server_settings_to_fill().enable_buzzer = r.buzzer;
    server_settings_to_fill().warn_voltage = r.warn;
    server_settings_to_fill().err_voltage = r.err;
    const size_t before = log_records(box_).size();
    sim::record(true);
    alarm_control(r.volts);
    EXPECT_EQ(sim::recorded(), r.writes) << r.volts << " V, buzzer " << r.buzzer;

    const strings log = log_records(box_);
    strings alarm_lines;
    for (size_t i = before; i < log.size(); ++i) {
      if (log[i].rfind("[DEBUG]", 0) != 0) alarm_lines.push_back(log[i]);
    }
    strings expected = {"[INFO] Mode 1: 执行代码A"};
    if (!r.warning.empty()) expected.push_back("[WARN] " + r.warning);
    EXPECT_EQ(alarm_lines, expected) << r.volts << " V";
  }
}

TEST_F(VoltageAlarm, OutputsHoldUntilAHigherVoltageClearsThem) {
  server_settings_to_fill().enable_buzzer = true;
  alarm_control(9.0f);
  EXPECT_EQ(sim::pin_level(16), 1);
  EXPECT_EQ(sim::pin_level(20), 1);
  EXPECT_EQ(sim::pin_level(22), 1);
  alarm_control(12.0f);
  EXPECT_EQ(sim::pin_level(16), 0);
  EXPECT_EQ(sim::pin_level(20), 0);
  EXPECT_EQ(sim::pin_level(22), 0);
}

TEST_F(VoltageAlarm, DisabledBuzzerLeavesPin22AsItWas) {
  // Pin 22 starts high so that an untouched pin can be told from one written to 0.
  digitalWrite(22, HIGH);
  alarm_control(9.0f);
  EXPECT_EQ(sim::pin_level(22), 1);
  EXPECT_EQ(sim::pin_level(20), 1);
  alarm_control(10.0f);  // the upper bands clear it all the same
  EXPECT_EQ(sim::pin_level(22), 0);
}

TEST_F(VoltageAlarm, StatesOtherThanOnAndOffDoNothing) {
  sim::record(true);
  // An unknown state comes back as the return value. The recording is compared only at the end: it
  // holds just the warning writes of the 10.0 V call, which proves that these two calls wrote
  // nothing.
  EXPECT_EQ(alarm_highest(2), 2);
  EXPECT_EQ(alarm_low(-1), -1);
  EXPECT_EQ(alarm_control_open(10.0f), 0);
  EXPECT_EQ(sim::recorded(), c_warning);
}

// A plain TEST, because the fixture's SetUp would choose a model through device_init.
TEST(VoltageAlarmNoModel, SwitchesNothingWithoutAModel) {
  sandbox box;
  ASSERT_EQ(mylog_init(), 0);
  sim::reset();
  sim::record(true);
  alarm_control(9.0f);
  EXPECT_EQ(sim::recorded(), strings{});
  int errors = 0;
  for (const auto& r : log_records(box)) errors += r == "[ERROR] Error: Device gpio stop ID 0 not found!" ? 1 : 0;
  EXPECT_EQ(errors, 2);  // pins 20 and 16
}

// The alarm writes of its own accord, from the heartbeat thread: each write
// waits for the watchdog's lock, so a stop or a command in progress is never
// interleaved with one; and once the stop for good has begun it writes
// nothing (and never waits for the lock that stop keeps).
TEST_F(VoltageAlarm, WritesUnderTheWatchdogsLockAndNoneAfterTheStopForGood) {
  server_settings_to_fill().warn_voltage = 10.7;
  server_settings_to_fill().err_voltage = 9.7;
  sim::record(true);
  std::thread heartbeat;
  {
    std::lock_guard held(watchdog_lock());
    heartbeat = std::thread([] { alarm_control_open(10.0f); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(cartest::recorded_pin_calls(), strings{}) << "an alarm write went past the watchdog's lock";
  }
  heartbeat.join();
  EXPECT_EQ(cartest::recorded_pin_calls(), c_warning);

  sim::record(true);
  device_stop_for_good();
  sim::record(true);
  heartbeat = std::thread([] { alarm_control_open(9.0f); });
  heartbeat.join();
  EXPECT_EQ(cartest::recorded_pin_calls(), strings{});
}
