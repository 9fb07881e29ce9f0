// Direct pin and PWM commands of every model on the simulated board, the
// once-only start of the turret angle-limit task, and the angle bands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "control/device_init.h"
#include "control/gpio_control.h"
#include "control/tank_angle.h"
#include "control/tank_common.h"
#include "modules/logger/mylog.h"
#include "platform/sim/sim_board.h"
#include "sensors/softiic.h"
#include "common/server_settings.h"
#include "tests/support/sandbox.h"
#include "tests/support/sim_chips.h"

using namespace std::chrono_literals;
using cartest::sandbox;
using strings = std::vector<std::string>;

namespace {

struct log_record {
  std::string level;
  std::string message;
};

// "2024-03-01 09:05:00.123 [DEBUG] pin:5,1" -> {"DEBUG", "pin:5,1"}; the blank
// lines left by messages that end in a line feed are dropped.
std::vector<log_record> read_log(const sandbox& box) {
  std::vector<log_record> out;
  for (const auto& line : cartest::read_lines(box.home_path("log/log.log"))) {
    const size_t open = line.find(" [");
    const size_t close = line.find("] ", open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) continue;
    out.push_back({line.substr(open + 2, close - open - 2), line.substr(close + 2)});
  }
  return out;
}

int count_messages(const std::vector<log_record>& log, const std::string& message) {
  int n = 0;
  for (const auto& r : log) n += r.message == message ? 1 : 0;
  return n;
}

// The lines the pin and PWM operations write; the limit task's own lines and
// the start-up lines are left out.
bool is_command_line(const std::string& m) {
  return m.rfind("pin:", 0) == 0 || m.rfind("pwm", 0) == 0 ||
         (m.size() > 4 && m.compare(m.size() - 4, 4, " pwm") == 0);
}

// The pin writes since the recording started, without the limit task's bus
// transactions.
strings pin_writes() { return cartest::recorded_pin_calls(); }

class GpioControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mylog_init(), 0);
    // The limit task reads the converter from a tank's first command on:
    // the simulated chips with their defaults (0 V, inside the travel) on an
    // idle bus.
    cartest::board_with_default_chips();
  }
  // Ends the limit task, if a tank command started it, before the process
  // exits under it.
  void TearDown() override { tank_thread_close(); }

  // One command on a freshly brought-up model; its pin writes and the lines it
  // logged. The board is not reset between commands: a reset could cut into a
  // bus transaction of a limit task started by an earlier row.
  std::pair<strings, strings> run(int type, int pin, int value) {
    device_init(type);
    const size_t before = read_log(box_).size();
    sim::record(true);
    device_gpio_control(type, pin, value);
    strings writes = pin_writes();
    sim::record(false);
    strings lines;
    const auto log = read_log(box_);
    for (size_t i = before; i < log.size(); ++i) {
      if (is_command_line(log[i].message)) lines.push_back(log[i].message);
    }
    return {writes, lines};
  }

  sandbox box_;
};

}  // namespace

TEST_F(GpioControl, CommandTableAcrossModels) {
  struct row {
    int type;
    int pin;
    int value;
    double shot_speed;
    strings writes;
    strings lines;
  };
  const std::vector<row> rows = {
      // Cars: no software PWM, 27 is a digital pin. They come first, as
      // bring-up (once per process on a vehicle) leaves the software-PWM
      // bookkeeping of an earlier model alone when a model has no such pins.
      {101, 27, 0, 0.5, {"digitalWrite 27 0"}, {"pin:27,0"}},
      {102, 27, 1, 0.5, {"digitalWrite 27 1"}, {"pin:27,1"}},
      {101, 5, 2, 0.5, {}, {}},
      {101, 21, 1, 0.5, {}, {}},  // a hardware PWM channel is no command pin
      // Excavator: 253 and 254 switch three pins, 26 drags 27 along.
      {103, 253, 1, 0.5, {"digitalWrite 27 0", "digitalWrite 26 1", "digitalWrite 24 1"},
       {"pin:27,0", "pin:26,1", "pin:24,1"}},
      {103, 254, 1, 0.5, {"digitalWrite 27 1", "digitalWrite 26 0", "digitalWrite 24 0"},
       {"pin:27,1", "pin:26,0", "pin:24,0"}},
      {103, 253, 0, 0.5, {"digitalWrite 27 0", "digitalWrite 26 0", "digitalWrite 24 0"},
       {"pin:27,0", "pin:26,0", "pin:24,0"}},
      {103, 254, 0, 0.5, {"digitalWrite 27 0", "digitalWrite 26 0", "digitalWrite 24 0"},
       {"pin:27,0", "pin:26,0", "pin:24,0"}},
      {103, 26, 1, 0.5, {"digitalWrite 27 1", "digitalWrite 26 1"}, {"pin:27,1", "pin:26,1"}},
      {103, 26, 0, 0.5, {"digitalWrite 27 0", "digitalWrite 26 0"}, {"pin:27,0", "pin:26,0"}},
      {103, 253, 5, 0.5, {}, {}},
      {103, 26, 5, 0.5, {}, {}},
      {103, 24, 1, 0.5, {"digitalWrite 24 1"}, {"pin:24,1"}},
      // Bulldozer: 24 and 26 trade places.
      {104, 24, 1, 0.5, {"digitalWrite 26 1"}, {"pin:26,1"}},
      {104, 26, 0, 0.5, {"digitalWrite 24 0"}, {"pin:24,0"}},
      {104, 5, 1, 0.5, {"digitalWrite 5 1"}, {"pin:5,1"}},
      // Tanks: software PWM on 5, 7, 24, 26, 27 with the gun's own duty.
      {202, 27, 1, 0.5, {"softPwmWrite 27 30"}, {"tank0202 pwm"}},
      {202, 5, 1, 0.5, {"softPwmWrite 5 40"}, {"pwm:5", "tank0202 pwm"}},
      {202, 27, 0, 0.5, {"softPwmWrite 27 0"}, {"pwm:27,0", "tank0202 pwm"}},
      {202, 6, 1, 0.5, {"digitalWrite 6 1"}, {"pin:6,1"}},
      {202, 5, 7, 0.5, {}, {"tank0202 pwm"}},
      {203, 27, 1, 0.5, {"softPwmWrite 27 38"}, {"tank0203 pwm"}},
      {203, 24, 1, 0.5, {"softPwmWrite 24 35"}, {"pwm:24", "tank0203 pwm"}},
      {204, 27, 1, 0.5, {"softPwmWrite 27 38"}, {"tank0204 pwm"}},
      {204, 7, 1, 0.5, {"softPwmWrite 7 35"}, {"pwm:7", "tank0204 pwm"}},
      {206, 27, 1, 0.5, {"softPwmWrite 27 38"}, {"tank0203 pwm"}},
      {206, 26, 0, 0.5, {"softPwmWrite 26 0"}, {"pwm:26,0", "tank0203 pwm"}},
      // Ship: 5 is a digital pin, 27 its only software-PWM pin.
      {301, 5, 1, 0.5, {"digitalWrite 5 1"}, {"pin:5,1"}},
      {301, 27, 1, 0.5, {"softPwmWrite 27 50"}, {"ship0301 pwm"}},
      {301, 27, 0, 0.5, {"softPwmWrite 27 0"}, {"pwm:27,0", "ship0301 pwm"}},
      // Pan-tilt head: the gun duty is the server's shot speed, truncated.
      {401, 27, 1, 0.5, {"softPwmWrite 27 50"}, {"pwm:27,50", "public pwm"}},
      {401, 27, 1, 0.755, {"softPwmWrite 27 75"}, {"pwm:27,75", "public pwm"}},
      {401, 27, 0, 0.755, {"softPwmWrite 27 0"}, {"pwm:27,0", "public pwm"}},
      {401, 27, 3, 0.5, {}, {"public pwm"}},
      // A shot speed outside 0..1 is held to the duty range.
      {401, 27, 1, 1.7, {"softPwmWrite 27 100"}, {"pwm:27,100", "public pwm"}},
      {401, 27, 1, -0.2, {"softPwmWrite 27 0"}, {"pwm:27,0", "public pwm"}},
      {401, 27, 1, std::nan(""), {"softPwmWrite 27 0"}, {"pwm:27,0", "public pwm"}},
  };
  for (const auto& r : rows) {
    server_settings_to_fill().shot_speed = r.shot_speed;
    auto [writes, lines] = run(r.type, r.pin, r.value);
    EXPECT_EQ(writes, r.writes) << r.type << " (" << r.pin << "," << r.value << ")";
    EXPECT_EQ(lines, r.lines) << r.type << " (" << r.pin << "," << r.value << ")";
  }
}

TEST_F(GpioControl, PinZeroActsOnNoModel) {
  for (int type : {101, 102, 103, 104, 202, 203, 204, 206, 301, 401}) {
    for (int value : {0, 1}) {
      auto [writes, lines] = run(type, 0, value);
      EXPECT_EQ(writes, strings{}) << type;
      // The PWM operations log only for their own pins: nothing at all here.
      EXPECT_EQ(lines, strings{}) << type;
    }
  }
}

TEST_F(GpioControl, UnknownCodeSwitchesNothing) {
  sim::record(true);
  device_gpio_control(0, 27, 1);
  device_gpio_control(205, 6, 1);
  EXPECT_EQ(pin_writes(), strings{});
  const auto log = read_log(box_);
  EXPECT_EQ(count_messages(log, "Error: Device gpio stop ID 0 not found!"), 1);
  EXPECT_EQ(count_messages(log, "Error: Device gpio stop ID 205 not found!"), 1);

  // A model that comes up later is found: the empty cache is looked up again.
  device_init(101);
  sim::record(true);
  device_gpio_control(101, 6, 1);
  EXPECT_EQ(pin_writes(), strings{"digitalWrite 6 1"});
}

TEST_F(GpioControl, RacingFirstCommandsStartTheLimitTaskOnce) {
  device_init(202);
  std::latch go(2);
  auto first_command = [&go](int pin) {
    go.arrive_and_wait();
    device_gpio_control(202, pin, 1);
  };
  std::thread a(first_command, 6);
  std::thread b(first_command, 23);
  a.join();
  b.join();
  device_gpio_control(202, 27, 1);
  EXPECT_EQ(sim::pin_level(6), 1);
  EXPECT_EQ(sim::pin_level(23), 1);

  device_gpio_control(202, 5, 1);  // a turret motor on: the task reads and logs its band
  ASSERT_TRUE(cartest::wait_until([&] { return count_messages(read_log(box_), "limit stop") > 0; }, 5s));
  const auto log = read_log(box_);
  EXPECT_EQ(count_messages(log, "线程函数:202"), 1);
  EXPECT_EQ(count_messages(log, "device_gpio_control_threadpoll_init start"), 1);
  ASSERT_TRUE(turret_limit_running());

  // Closing ends the endless loop and its thread.
  tank_thread_close();
  EXPECT_FALSE(turret_limit_running());
  device_gpio_control(202, 6, 0);  // commands still work afterwards
  EXPECT_EQ(sim::pin_level(6), 0);
}

TEST_F(GpioControl, OnlyTanks202To204StartTheLimitTask) {
  for (int type : {101, 103, 104, 206, 301, 401}) {
    run(type, 6, 1);
    run(type, 27, 1);
  }
  EXPECT_FALSE(turret_limit_running());
  EXPECT_EQ(count_messages(read_log(box_), "device_gpio_control_threadpoll_init start"), 0);

  // The first tank command after other codes still starts it, and only once
  // however the codes alternate afterwards.
  for (int type : {204, 101, 204, 203}) run(type, 6, 1);
  const auto log = read_log(box_);
  EXPECT_EQ(count_messages(log, "线程函数:204"), 1);
  EXPECT_EQ(count_messages(log, "线程函数:203"), 0);
  EXPECT_EQ(count_messages(log, "device_gpio_control_threadpoll_init start"), 1);
  EXPECT_TRUE(turret_limit_running());
}

TEST(TankAngle, VoltageToAngleAndLimitBands) {
  struct row {
    float volts;
    double degrees;
    int limit;
  };
  const std::vector<row> rows = {
      {2.5f, 180.0, 1},   {2.51f, 180.72, 1}, {2.52f, 181.44, 2},  {2.92f, 210.24, 2},
      {2.93f, 210.96, 2}, {2.94f, 211.68, 0}, {2.2f, 158.4, 0},    {2.23f, 160.56, 1},
      {0.0f, 0.0, 0},     {-0.5f, 0.0, 0},    {-0.0001875f, 0.0, 0}, {5.0f, 360.0, 0},
      {std::nanf(""), 0.0, 0},
  };
  for (const auto& r : rows) {
    const double degrees = tank_angle_from_volts(r.volts);
    EXPECT_DOUBLE_EQ(degrees, r.degrees) << r.volts << " V";
    EXPECT_EQ(angle_limit_from_degrees(degrees), r.limit) << r.volts << " V";
  }
}

TEST(TankAngle, LimitBandEdges) {
  struct row {
    double degrees;
    int limit;
  };
  const std::vector<row> rows = {
      {159.99, 0}, {160.0, 1}, {180.99, 1}, {181.0, 2}, {210.99, 2},
      {211.0, 0},  {0.0, 0},   {-170.5, 0}, {1e12, 0},  {std::nan(""), 0},
  };
  for (const auto& r : rows) EXPECT_EQ(angle_limit_from_degrees(r.degrees), r.limit) << r.degrees;
}

// The limit task on the real bus, against the simulated converter, whose
// input 2 the test moves through the bands. In this process the task is the
// converter's only user: every read of input 2 in the recording is its own.
class LimitTask : public GpioControl {
 protected:
  void SetUp() override {
    GpioControl::SetUp();
    set_ain2("1.0");  // 72 degrees: inside the travel
    setenv("CAR_SIM_SENSORS", box_.path("sensors.conf").c_str(), 1);
    device_init(203);
  }
  void TearDown() override {
    GpioControl::TearDown();
    unsetenv("CAR_SIM_SENSORS");
  }

  void set_ain2(const char* volts) const {
    sandbox::write_file(box_.path("sensors.conf"), std::string("ain2=") + volts + "\n");
  }
  // The Config writes that start a conversion of input 2, recorded so far.
  static int input2_reads() {
    const auto rec = sim::recorded();
    return static_cast<int>(std::count(rec.begin(), rec.end(), "i2c 48 w 01 e1 83"));
  }
  int lines(const std::string& message) const { return count_messages(read_log(box_), message); }
};

// Standing with both turret motors off, the started task does not read the
// converter at all and logs nothing; a motor turned on sets it reading at
// once, and both off again put it back to sleep.
TEST_F(LimitTask, ReadsOnlyWhileATurretMotorRuns) {
  sim::record(true);
  device_gpio_control(203, 6, 1);  // the first command starts the task
  ASSERT_TRUE(cartest::wait_until([] { return turret_limit_running(); }, 5s));
  std::this_thread::sleep_for(500ms);  // time for some 30 passes
  EXPECT_EQ(input2_reads(), 0);
  EXPECT_EQ(lines("limit stop"), 0);

  for (int pin : {5, 7}) {
    SCOPED_TRACE(pin);
    sim::record(true);
    const auto on = std::chrono::steady_clock::now();
    device_gpio_control(203, pin, 1);
    ASSERT_TRUE(cartest::wait_until([] { return input2_reads() >= 1; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - on, 300ms) << "at once, not at some later look";
    // Inside the travel it reads on, a pass every 5 ms pause plus one
    // conversion, and leaves the motor running.
    ASSERT_TRUE(cartest::wait_until([] { return input2_reads() >= 5; }, 5s));
    EXPECT_EQ(sim::softpwm_value(pin), 35);

    device_gpio_control(203, pin, 0);
    std::this_thread::sleep_for(30ms);  // the pass in progress ends
    sim::record(true);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(input2_reads(), 0);
  }
  // The band was logged on its first pass and, unchanged, never again.
  EXPECT_EQ(lines("limit stop"), 1);
}

// A running motor is switched off in the pass that first reads its band: the
// next output call after that conversion is the off. The band's line and the
// off command's lines come once, however many passes follow in the band.
TEST_F(LimitTask, SwitchesARunningMotorOffInThePassThatReadsItsBand) {
  struct row {
    const char* volts;
    int motor;            // the motor running into the band
    std::string reading;  // the conversion of the band's voltage
    const char* line;
  };
  const row rows[] = {
      {"2.51", 5, "i2c 48 r 00 34 4b", "lift limit stop"},   // 180.72 degrees, 13387 counts
      {"2.93", 7, "i2c 48 r 00 3d 0b", "right limit stop"},  // 210.96 degrees, 15627 counts
  };
  device_gpio_control(203, 6, 1);
  int inside_lines = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    set_ain2("1.0");
    const int other = r.motor == 5 ? 7 : 5;
    device_gpio_control(203, other, 1);  // keeps the task reading after the stop
    ++inside_lines;
    ASSERT_TRUE(cartest::wait_until([&] { return lines("limit stop") == inside_lines; }, 5s));
    device_gpio_control(203, r.motor, 1);
    const std::string off = "softPwmWrite " + std::to_string(r.motor) + " 0";
    const int offs_before = lines("pwm:" + std::to_string(r.motor) + ",0");

    sim::record(true);
    set_ain2(r.volts);
    ASSERT_TRUE(cartest::wait_until([&] { return sim::softpwm_value(r.motor) == 0; }, 5s));
    const auto rec = sim::recorded();
    const auto reading = std::find(rec.begin(), rec.end(), r.reading);
    ASSERT_NE(reading, rec.end());
    ASSERT_NE(reading + 1, rec.end());
    EXPECT_EQ(*(reading + 1), off);
    EXPECT_EQ(sim::softpwm_value(other), 35);

    // The other motor keeps the task passing through the band.
    const int reads = input2_reads();
    ASSERT_TRUE(cartest::wait_until([&] { return input2_reads() >= reads + 10; }, 5s));
    EXPECT_TRUE(cartest::wait_until([&] { return lines(r.line) == 1; }, 5s));
    EXPECT_EQ(lines(r.line), 1);
    EXPECT_EQ(lines("pwm:" + std::to_string(r.motor) + ",0"), offs_before + 1);
    const auto passes = sim::recorded();
    EXPECT_EQ(std::count(passes.begin(), passes.end(), off), 1);

    device_gpio_control(203, other, 0);
    // A pass still in progress read the turret where it stood: at the end.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(lines("limit stop"), 2);  // inside the travel twice, each logged once
}

// Reaching a band whose motor is off (the other one runs) is a change of
// band, logged once; there is nothing to switch off.
TEST_F(LimitTask, ABandReachedWithItsMotorOffIsLoggedOnceAndWritesNothing) {
  device_gpio_control(203, 6, 1);
  set_ain2("2.51");
  sim::record(true);
  device_gpio_control(203, 7, 1);  // running away from the left end
  ASSERT_TRUE(cartest::wait_until([] { return input2_reads() >= 10; }, 5s));
  EXPECT_EQ(lines("lift limit stop"), 1);
  EXPECT_EQ(cartest::recorded_pin_calls(), strings{"softPwmWrite 7 35"});
  EXPECT_EQ(sim::softpwm_value(7), 35);
}
