// The real controller process on the simulated board: bring-up order, topic
// names, the idle watchdog's stops, and the exit codes reachable from outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/logger/log_record.h"
#include "tests/support/controller.h"

using namespace std::chrono_literals;
using cartest::controller;
using cartest::sandbox;

namespace {

using cartest::model_call;
using cartest::parse_trace;
using cartest::trace_line;

std::vector<std::string> log_messages(const controller& car) { return cartest::log_messages(car.log_path()); }
using cartest::in_order;

}  // namespace

TEST(StartupE2E, TankComesUpInOrderAndIsHeldAtRestByTheWatchdog) {
  sandbox box;
  cartest::write_device_id(box, "12020300000001\n");
  controller car(box);
  car.start();
  ASSERT_TRUE(car.wait_log("1:app2dev/12020300000001,2:dev2app/12020300000001,3:12020300000001,"
                           "4:ser2dev/12020300000001",
                           20s))
      << car.stdout_text();
  // Idling: a stop on every tick. Two seconds give about twenty; a loaded
  // machine may take longer to start the threads, so the test waits for the
  // stops instead of giving them a fixed time.
  const auto stops_begun = [&] {
    const auto lines = car.trace();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.ends_with(" softPwmWrite 27 0"); });
  };
  ASSERT_TRUE(cartest::wait_until([&] { return stops_begun() >= 12; }, 30s)) << stops_begun() << " stops";
  auto trace = parse_trace(car.trace());
  car.kill_now();

  const auto messages = log_messages(car);
  EXPECT_TRUE(in_order(messages, {"[INFO] LOG_FILE权限成功", "[INFO] 日志初始化成功", "[INFO] 开始初始化了",
                                  "[INFO] 使用M1A2坦克，型号0203", "[INFO] 判断成功了",
                                  "[INFO] 1:app2dev/12020300000001,2:dev2app/12020300000001,3:12020300000001,"
                                  "4:ser2dev/12020300000001"}))
      << testing::PrintToString(messages);
  for (const auto& m : messages) EXPECT_EQ(m.find("not found"), std::string::npos) << m;

  const std::vector<std::string> bring_up = {
      "wiringPiSetup",
      "pinMode 6 1", "digitalWrite 6 0", "pinMode 16 1", "digitalWrite 16 0", "pinMode 20 1", "digitalWrite 20 0",
      "pinMode 22 1", "digitalWrite 22 0", "pinMode 23 1", "digitalWrite 23 0",
      "softPwmCreate 5 0 100", "softPwmCreate 7 0 100", "softPwmCreate 24 0 100", "softPwmCreate 26 0 100",
      "softPwmCreate 27 0 100",
      "pinMode 21 2", "pinMode 2 2", "pwmSetClock 21 480", "pwmSetRange 21 1000", "pwmSetClock 2 480",
      "pwmSetRange 2 1000",
      "pwmWrite 21 75", "pwmWrite 2 75",
  };
  ASSERT_GE(trace.size(), bring_up.size());
  for (size_t i = 0; i < bring_up.size(); ++i) EXPECT_EQ(trace[i].call, bring_up[i]) << "trace line " << i;
  // Then the power monitor's set-up on the I2C bus; later bus transactions
  // (the heartbeat's reads) are set aside from the stops below.
  const std::vector<std::string> ina_setup = {"i2c 40 w 00 41 27", "i2c 40 w 05 0d 1b"};
  ASSERT_GE(trace.size(), bring_up.size() + ina_setup.size());
  for (size_t k = 0; k < ina_setup.size(); ++k) EXPECT_EQ(trace[bring_up.size() + k].call, ina_setup[k]);
  std::erase_if(trace, [](const trace_line& t) { return t.call.rfind("i2c ", 0) == 0; });

  // Each idle stop: the model's rest, the digital pins low (not the alarm's
  // 16, 20, 22), the software PWM off.
  const std::vector<std::string> stop = {"pwmWrite 21 75", "pwmWrite 2 75", "digitalWrite 6 0", "digitalWrite 23 0",
                                         "softPwmWrite 5 0", "softPwmWrite 7 0", "softPwmWrite 24 0",
                                         "softPwmWrite 26 0", "softPwmWrite 27 0"};
  std::vector<long long> stop_starts;
  for (size_t i = bring_up.size(); i + stop.size() <= trace.size(); i += stop.size()) {
    for (size_t k = 0; k < stop.size(); ++k) ASSERT_EQ(trace[i + k].call, stop[k]) << "trace line " << i + k;
    stop_starts.push_back(trace[i].ns);
  }
  ASSERT_GE(stop_starts.size(), 10u);
  // The first stop comes about half a second after the threads start; the
  // bring-up sits before the 10 s model pause (0.1 s here) and the start-up.
  for (size_t i = 1; i < stop_starts.size(); ++i) {
    const double gap_ms = (stop_starts[i] - stop_starts[i - 1]) / 1e6;
    EXPECT_GT(gap_ms, 90.0);
    EXPECT_LT(gap_ms, 400.0);
  }
}

TEST(StartupE2E, UnrecognisedModelComesUpOnTheFallbackTopicsWithoutHardware) {
  sandbox box;
  cartest::write_device_id(box, "12099900000001");
  controller car(box);
  car.start();
  const std::string zeros = "00000000000000";
  ASSERT_TRUE(car.wait_log("1:app2dev/" + zeros + ",2:dev2app/" + zeros + ",3:" + zeros + ",4:ser2dev/" + zeros, 20s))
      << car.stdout_text();
  // The idle watchdog finds no model to stop, on every tick: said once, then
  // how many followed, once a minute (0.6 s here), not one line a tick.
  const std::string not_found = "[ERROR] Error: Device stop ID 0 not found!";
  const std::string since = " more times since the last report";
  const auto counts = [&] {
    std::vector<long> n;
    for (const auto& m : log_messages(car)) {
      if (m.starts_with(not_found + " ") && m.ends_with(since))
        n.push_back(std::atol(m.substr(not_found.size() + 1).c_str()));
    }
    return n;
  };
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(cartest::wait_until([&] { return counts().size() >= 3; }, 20s)) << car.stdout_text();
  const auto waited_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(car.running());
  {
    const auto m = log_messages(car);
    EXPECT_EQ(std::count(m.begin(), m.end(), not_found), 1);
    const auto n = counts();
    // Ten ticks a second: a report covers several of them, and reports come
    // no oftener than their interval.
    for (long c : n) EXPECT_GE(c, 2);
    EXPECT_LE(static_cast<long>(n.size()), waited_ms / 600 + 4);
  }
  const auto trace = parse_trace(car.trace());
  car.kill_now();

  EXPECT_TRUE(in_order(log_messages(car), {"[INFO] 开始初始化了", "[ERROR] 没有找到设备号,尝试启用备用mqtt,topic进行改名",
                                           "[INFO] 判断成功了"}));
  // No model pin, channel or software PWM was touched (the I2C lines may be).
  for (const auto& t : trace) EXPECT_FALSE(model_call(t.call)) << t.call;
}

TEST(StartupE2E, UnwritableHomeEndsWithStatus255AndNoLog) {
  sandbox box;
  sandbox::write_file(box.path("not_a_dir"), "x");
  controller car(box, {{"CAR_HOME", box.path("not_a_dir/home")}});
  car.start();
  EXPECT_EQ(car.wait_exit(10s), 255);
  EXPECT_NE(car.stdout_text().find("Failed to create zlog.conf"), std::string::npos);
  EXPECT_FALSE(sandbox::exists(box.path("not_a_dir/home/log/log.log")));
}

TEST(StartupE2E, RefusesToStartWithoutTheStandIns) {
  sandbox box;
  const std::string saved = std::getenv("PATH");
  setenv("PATH", "/usr/bin:/bin", 1);
  controller car(box);
  EXPECT_THROW(car.start(), std::runtime_error);
  setenv("PATH", saved.c_str(), 1);
}

// Standard output is a file here, as the journal's pipe is on the vehicle:
// the lines from before the log is open are there while the process runs,
// not only at its end (and never, were it killed).
TEST(StartupE2E, LinesPrintedBeforeTheLogAreWrittenAsTheyHappen) {
  sandbox box;
  cartest::write_device_id(box, "12010100000001\n");
  controller car(box);
  car.start();
  ASSERT_TRUE(car.wait_log("日志初始化成功", 20s)) << car.stdout_text();
  EXPECT_TRUE(cartest::wait_until(
      [&] { return car.stdout_text().find("zlog.conf has been created.\n") != std::string::npos; }, 5s))
      << car.stdout_text();
  car.kill_now();
}
