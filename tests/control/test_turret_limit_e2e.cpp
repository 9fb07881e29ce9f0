// The turret limit in the real controller, through a real broker: a standing
// tank costs next to nothing (no converter reads of its own, a quiet log,
// even with the turret at an end of its travel), and a running turret motor
// is still switched off in the pass that reads its band.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/messages.h"

using namespace std::chrono_literals;
using cartest::broker;
using cartest::sandbox;
using cartest::trace_line;

namespace {

// A conversion of input 2, the turret sensor: its Config write, and the
// result for 2.51 V (180.72 degrees, the left end; 13387 counts).
const std::string c_input2_read = "i2c 48 w 01 e1 83";
const std::string c_left_end_result = "i2c 48 r 00 34 4b";

// A drive command that moves nothing: it only feeds the watchdog.
const std::string c_keep_alive =
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":0,"val":0},"pin_setctrl":{}}})";

long long file_bytes(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<long long>(size);
}

int count_lines(const std::vector<std::string>& log, const std::string& message) {
  int n = 0;
  for (const auto& l : log) {
    n += l.size() >= message.size() && l.compare(l.size() - message.size(), message.size(), message) == 0;
  }
  return n;
}

// The trace lines from a moment on.
std::vector<trace_line> trace_from(const cartest::controller& car, long long from_ns) {
  std::vector<trace_line> out;
  for (auto& t : cartest::parse_trace(car.trace())) {
    if (t.ns >= from_ns) out.push_back(std::move(t));
  }
  return out;
}

int count_calls(const std::vector<trace_line>& trace, const std::string& call) {
  return static_cast<int>(std::count_if(trace.begin(), trace.end(), [&](const trace_line& t) { return t.call == call; }));
}

// The time of the first such call, or -1.
long long first_call(const std::vector<trace_line>& trace, const std::string& call) {
  for (const auto& t : trace) {
    if (t.call == call) return t.ns;
  }
  return -1;
}

// A tank controller on the broker with the turret sensor at the given
// voltage, once connected and with its limit task started by a first pin
// command (light pin 6 off, as an app might send it).
class TurretLimitE2E : public ::testing::Test {
 protected:
  void start(const std::string& id, const char* ain2_volts) {
    sensors_ = box_.path("sensors.conf");
    set_ain2(ain2_volts);
    // The camera page is open, as on a vehicle; without a browser the
    // watcher would reopen it (and log it) five times a second.
    box_.answer("pgrep", "4242\n");
    cartest::write_device_id(box_, id + "\n");
    auto env = broker_.env();
    env["CAR_SIM_SENSORS"] = sensors_;
    car_ = std::make_unique<cartest::controller>(box_, env);
    car_->start();
    ASSERT_TRUE(cartest::wait_until([&] { return broker_.subscriptions().size() == 2; }, 30s)) << car_->stdout_text();
    ASSERT_TRUE(app_.wait_connected());
    topic_ = "app2dev/" + id;
    ASSERT_EQ(app_.publish(topic_, cartest::pin_message(6, 0)), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(car_->wait_log("device_gpio_control_threadpoll_init start", 10s));
  }
  void set_ain2(const char* volts) const { sandbox::write_file(sensors_, std::string("ain2=") + volts + "\n"); }
  // The time of the trace's last line so far. The watchdog's stops write
  // every output off ten times a second while no command comes, so a wait
  // for such a line looks only after a moment like this.
  long long now_in_trace() const { return cartest::parse_trace(car_->trace()).back().ns; }
  long long wait_call_after(const std::string& call, long long from_ns) const {
    long long at = -1;
    cartest::wait_until([&] { return (at = first_call(trace_from(*car_, from_ns), call)) > 0; }, 10s);
    return at;
  }

  // Feeds the watchdog every 100 ms while it lives, as an app does while a
  // button is held, so that only the limit task switches the motor off.
  class keep_alive {
   public:
    keep_alive(cartest::mqtt_client& app, const std::string& topic)
        : thread_([this, &app, topic] {
            while (!stop_) {
              app.publish(topic, c_keep_alive);
              std::this_thread::sleep_for(100ms);
            }
          }) {}
    ~keep_alive() {
      stop_ = true;
      thread_.join();
    }

   private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  sandbox box_;
  broker broker_{box_};
  cartest::mqtt_client app_{broker_};
  std::unique_ptr<cartest::controller> car_;
  std::string sensors_, topic_;
};

}  // namespace

// Tank 0203 standing with its turret at the left end, as a vehicle spends
// most of its life: the heartbeat's turret report (one conversion per 100 ms
// tick) is the only converter traffic, and the log grows by the heartbeats
// alone. Before, the limit task read back to back and logged three lines a
// pass there: some 200 KiB in 20 s.
TEST_F(TurretLimitE2E, StandingTankAtAnEndOfTravelIsQuiet) {
  start("12020300000001", "2.51");
  std::this_thread::sleep_for(1s);  // the first command's own lines are out
  const long long log0 = file_bytes(car_->log_path());
  const long long from = now_in_trace();
  std::this_thread::sleep_for(10s);

  const auto trace = trace_from(*car_, from);
  const double seconds = (trace.back().ns - from) / 1e9;
  const int reads = count_calls(trace, c_input2_read);
  const long long log_growth = file_bytes(car_->log_path()) - log0;
  std::printf("standing %.1f s: %d conversions of input 2, %lld bytes of log\n", seconds, reads, log_growth);
  EXPECT_LE(reads, 11 * seconds + 2) << "at most the heartbeat's, one per 100 ms tick";
  EXPECT_GE(reads, 1) << "the heartbeat still reports the angle";
  EXPECT_LE(log_growth, 10 * 1024) << "the target is 10 KiB in 20 s";
  const auto log = car_->log();
  EXPECT_EQ(count_lines(log, "lift limit stop"), 0);
  EXPECT_EQ(count_lines(log, "pwm:5,0"), 0);
  car_->kill_now();
}

// Tank 0204, which sends no turret report: every conversion of input 2 is the
// limit task's. None while both motors are off; a motor turned on starts
// them at once; moved into its band the motor is switched off in the pass
// that reads it, once, and the reads end with it. The watchdog's stop, too,
// ends them.
TEST_F(TurretLimitE2E, RunningTurretMotorIsSwitchedOffAtItsBand) {
  start("12020400000001", "1.0");  // 72 degrees: inside the travel
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_calls(trace_from(*car_, 0), c_input2_read), 0);

  {
    keep_alive feed(app_, topic_);
    ASSERT_EQ(app_.publish(topic_, cartest::pin_message(5, 1)), MOSQ_ERR_SUCCESS);
    const long long on = wait_call_after("softPwmWrite 5 35", 0);
    ASSERT_GT(on, 0);
    const long long first_read = wait_call_after(c_input2_read, on);
    ASSERT_GT(first_read, 0);
    EXPECT_LT(first_read - on, 300'000'000LL) << "reads start at once";
    ASSERT_TRUE(cartest::wait_until([&] { return count_calls(trace_from(*car_, on), c_input2_read) >= 5; }, 10s));

    set_ain2("2.51");
    const long long at_end = wait_call_after(c_left_end_result, on);
    ASSERT_GT(at_end, 0);
    const long long off = wait_call_after("softPwmWrite 5 0", at_end);
    ASSERT_GT(off, 0);
    std::this_thread::sleep_for(500ms);
    // Off before the next conversion starts, and nothing read after it.
    const auto after = trace_from(*car_, at_end);
    for (const auto& t : after) {
      if (t.call == c_input2_read) {
        EXPECT_GT(t.ns, off) << "a pass between the band and the off";
      }
    }
    EXPECT_EQ(count_calls(trace_from(*car_, off), c_input2_read), 0);
    const auto log = car_->log();
    EXPECT_EQ(count_lines(log, "lift limit stop"), 1);
    EXPECT_EQ(count_lines(log, "pwm:5,0"), 1);

    set_ain2("1.0");
    ASSERT_EQ(app_.publish(topic_, cartest::pin_message(7, 1)), MOSQ_ERR_SUCCESS);
    const long long on7 = wait_call_after("softPwmWrite 7 35", off);
    ASSERT_GT(on7, 0);
    ASSERT_GT(wait_call_after(c_input2_read, on7), 0);
  }
  // The app falls silent: the watchdog's stop writes the motor off half a
  // second later, and the reads end.
  const long long silent = now_in_trace();
  const long long stopped = wait_call_after("softPwmWrite 7 0", silent);
  ASSERT_GT(stopped, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(count_calls(trace_from(*car_, stopped), c_input2_read), 1) << "at most the pass in progress";
  car_->kill_now();
}
