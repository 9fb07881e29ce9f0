// Every way out of the real controller leaves the vehicle at rest: a stop
// signal while it drives (commands still streaming in) ends the process with
// status 0 within a second and the model's stop as its last write, also while
// a slow request runs; after a kill -9, "car_master --rest" writes the stop
// from a fresh process.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/logger/log_record.h"
#include "tests/mqtt/drive_burst.h"
#include "tests/services/wifi_test_util.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"

using namespace std::chrono_literals;
using cartest::controller;
using cartest::sandbox;

namespace {

std::vector<std::string> model_calls(const controller& car) {
  std::vector<std::string> out;
  for (const auto& t : cartest::parse_trace(car.trace()))
    if (cartest::model_call(t.call)) out.push_back(t.call);
  return out;
}

struct model_row {
  std::string id;
  std::string drive;     // a drive command
  std::string driving;   // the write it causes
  std::vector<std::string> stop;  // the model's whole stop, in order
};

const model_row c_tank = {
    "12020300000001",
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":100},"pin_setctrl":{}}})",
    "pwmWrite 21 83",
    {"pwmWrite 21 75", "pwmWrite 2 75", "digitalWrite 6 0", "digitalWrite 23 0", "softPwmWrite 5 0",
     "softPwmWrite 7 0", "softPwmWrite 24 0", "softPwmWrite 26 0", "softPwmWrite 27 0"}};
const model_row c_car = {
    "12010100000001", cartest::drive_message(151), "pwmWrite 21 59",
    {"pwmWrite 21 75", "pwmWrite 2 75", "digitalWrite 5 0", "digitalWrite 6 0", "digitalWrite 7 0",
     "digitalWrite 10 0", "digitalWrite 23 0", "digitalWrite 24 0", "digitalWrite 25 0", "digitalWrite 26 0",
     "digitalWrite 27 0"}};

bool ends_with(const std::vector<std::string>& calls, const std::vector<std::string>& tail) {
  return calls.size() >= tail.size() && std::equal(tail.begin(), tail.end(), calls.end() - tail.size());
}

// How many whole stops follow the last write of a drive.
int stops_after_the_last(const std::vector<std::string>& calls, const std::string& drive,
                         const std::vector<std::string>& stop) {
  const auto last = std::find(calls.rbegin(), calls.rend(), drive);
  auto at = last == calls.rend() ? calls.begin() : last.base();
  int stops = 0;
  while ((at = std::search(at, calls.end(), stop.begin(), stop.end())) != calls.end()) {
    ++stops;
    at += static_cast<std::ptrdiff_t>(stop.size());
  }
  return stops;
}

struct signal_row {
  const char* what;
  int sig;
  const model_row* model;
};

const signal_row c_signals[] = {
    {"SIGTERM on a tank that has fired", SIGTERM, &c_tank},
    {"SIGINT on a car", SIGINT, &c_car},
    {"SIGHUP on a tank that has fired", SIGHUP, &c_tank},
};

}  // namespace

class StopSignalE2E : public ::testing::TestWithParam<signal_row> {};
INSTANTIATE_TEST_SUITE_P(Table, StopSignalE2E, ::testing::ValuesIn(c_signals));

TEST_P(StopSignalE2E, MidDriveTheStopIsTheLastWriteAndTheExitStatusZero) {
  const signal_row& r = GetParam();
  SCOPED_TRACE(r.what);
  sandbox box;
  cartest::broker b(box);
  cartest::write_device_id(box, r.model->id + "\n");
  controller car(box, b.env());
  car.start();
  ASSERT_TRUE(cartest::wait_until([&] { return b.subscriptions().size() == 2; }, 30s)) << car.stdout_text();
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.wait_connected());
  const std::string topic = "app2dev/" + r.model->id;
  if (r.model == &c_tank) {
    // Fire: the recoil task and the turret limit task run, and write outputs
    // by themselves.
    app.publish(topic, R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":27,"val":1}}})");
  }

  // Commands keep coming, every 5 ms, until the process has gone.
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    while (sending) {
      app.publish(topic, r.model->drive);
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(car.wait_trace(r.model->driving, 10s));
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  car.signal(r.sig);
  const int status = car.wait_exit(5s);
  const auto took = std::chrono::steady_clock::now() - t0;
  sending = false;
  sender.join();

  EXPECT_EQ(status, 0) << car.stdout_text();
  EXPECT_LT(took, 1s);
  const auto calls = model_calls(car);
  EXPECT_TRUE(ends_with(calls, r.model->stop)) << testing::PrintToString(calls);
  const auto messages = cartest::log_messages(car.log_path());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "[INFO] 程序关闭成功");
  EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                         [](const std::string& m) { return m.find("the vehicle to rest, closing down") != std::string::npos; }),
            messages.end());
  // From the stop on, no command gets through: the last drive comes before
  // the stop on the way out, and no drive between it and the stop after the
  // close. (Commands logged after the notice say nothing: until the stop has
  // the lock, which a loaded machine may delay, they still pass.)
  EXPECT_GE(stops_after_the_last(calls, r.model->driving, r.model->stop), 2) << testing::PrintToString(calls);
  EXPECT_EQ(car.stdout_text().find("Sanitizer"), std::string::npos) << car.stdout_text();
}

// The worker sits in the change request's pause (15 s on the vehicle, 3 s
// here): the process still ends within a second, at rest.
TEST(StopSignalE2E, WhileAWifiChangeWaitsTheProcessStillEndsAtOnce) {
  wifitest::fake_nm nm("Home", wifitest::c_nets, "", false);
  cartest::broker b(nm.box);
  cartest::write_device_id(nm.box, c_car.id + "\n");
  auto env = b.env();
  env["CAR_PAUSE_SCALE"] = "0.2";
  controller car(nm.box, env);
  car.start();
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe(c_car.id));
  ASSERT_TRUE(app.wait_count(c_car.id, 1, 30s)) << car.stdout_text();  // after the start-up check
  app.publish("app2dev/" + c_car.id, R"({"head":{"message_type":2004},"body":{"wifi_ssid":"Far","wifi_password":"x"}})");
  ASSERT_TRUE(car.wait_log("返回代码：-2", 10s));  // the join failed; the pause has begun
  app.publish("app2dev/" + c_car.id, c_car.drive);
  ASSERT_TRUE(car.wait_trace(c_car.driving, 5s));

  const auto t0 = std::chrono::steady_clock::now();
  car.signal(SIGTERM);
  EXPECT_EQ(car.wait_exit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(ends_with(model_calls(car), c_car.stop));
  EXPECT_FALSE(car.wait_log("进入修改WiFi", 0ms));
}

namespace {

struct rest_row {
  const char* what;
  const char* id;  // nullptr: no ID file
  int status;
  std::vector<std::string> calls;  // model calls of the rest process, in order
  const char* says;                // on standard output or error
};

const rest_row c_rests[] = {
    {"tank 0203: bring-up, then its stop", "12020300000001\n", 0,
     [] {
       std::vector<std::string> v = {"pinMode 6 1", "digitalWrite 6 0", "pinMode 16 1", "digitalWrite 16 0",
                                     "pinMode 20 1", "digitalWrite 20 0", "pinMode 22 1", "digitalWrite 22 0",
                                     "pinMode 23 1", "digitalWrite 23 0", "softPwmCreate 5 0 100",
                                     "softPwmCreate 7 0 100", "softPwmCreate 24 0 100", "softPwmCreate 26 0 100",
                                     "softPwmCreate 27 0 100", "pinMode 21 2", "pinMode 2 2", "pwmSetClock 21 480",
                                     "pwmSetRange 21 1000", "pwmSetClock 2 480", "pwmSetRange 2 1000",
                                     "pwmWrite 21 75", "pwmWrite 2 75"};
       v.insert(v.end(), c_tank.stop.begin(), c_tank.stop.end());
       return v;
     }(),
     "model 203 at rest"},
    {"unrecognised model: nothing to stop", "12099900000001\n", 0, {}, "names no model"},
    {"no ID at all", nullptr, 253, {}, "no device ID"},
};

}  // namespace

class RestModeE2E : public ::testing::TestWithParam<rest_row> {};
INSTANTIATE_TEST_SUITE_P(Table, RestModeE2E, ::testing::ValuesIn(c_rests));

TEST_P(RestModeE2E, WritesTheModelsStopAndExits) {
  const rest_row& r = GetParam();
  SCOPED_TRACE(r.what);
  sandbox box;
  if (r.id != nullptr) cartest::write_device_id(box, r.id);
  controller rest(box);
  rest.start({"--rest"});
  EXPECT_EQ(rest.wait_exit(5s), r.status);
  const auto trace = cartest::parse_trace(rest.trace());
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front().call, "wiringPiSetup");
  EXPECT_EQ(model_calls(rest), r.calls);
  EXPECT_NE(rest.stdout_text().find(r.says), std::string::npos) << rest.stdout_text();
  // No log, no broker, no threads: the log belongs to the main process.
  EXPECT_FALSE(sandbox::exists(rest.log_path()));
}

// What the service does after a crash: the main process dies driving, the rest
// mode runs on the same board and leaves it at rest.
TEST(RestModeE2E, AfterAKillMinus9TheRestModeStopsTheVehicle) {
  sandbox box;
  cartest::broker b(box);
  cartest::write_device_id(box, c_car.id + "\n");
  {
    controller car(box, b.env());
    car.start();
    ASSERT_TRUE(cartest::wait_until([&] { return b.subscriptions().size() == 2; }, 30s)) << car.stdout_text();
    cartest::mqtt_client app(b);
    ASSERT_TRUE(app.wait_connected());
    app.publish("app2dev/" + c_car.id, c_car.drive);
    ASSERT_TRUE(car.wait_trace(c_car.driving, 10s));
    car.kill_now();
    EXPECT_EQ(model_calls(car).back(), c_car.driving);
  }
  controller rest(box);
  rest.start({"--rest"});
  EXPECT_EQ(rest.wait_exit(5s), 0);
  EXPECT_TRUE(ends_with(model_calls(rest), c_car.stop));
}

TEST(RestModeE2E, AnyOtherArgumentIsRefused) {
  sandbox box;
  controller car(box);
  car.start({"--bogus"});
  EXPECT_EQ(car.wait_exit(5s), 2);
  EXPECT_NE(car.stdout_text().find("usage: car_master [--rest]"), std::string::npos);
  EXPECT_FALSE(sandbox::exists(car.trace_path()));
}
