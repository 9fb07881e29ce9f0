// Bring-up, stop and close of every model as the simulated board sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "control/model_record.h"
#include "control/stop_plan.h"
#include "modules/logger/mylog.h"
#include "platform/gpio.h"
#include "platform/sim/sim_board.h"
#include "tests/support/sandbox.h"

using cartest::read_lines;
using cartest::sandbox;

namespace {

// Expected board set-up of one model. The pin lists are in bring-up order, since the tests build
// exact call sequences from them, so reordering a list changes the expected trace and not just a
// set of pins.
struct model {
  int type;
  const char* name;
  std::vector<int> digital;
  std::vector<int> soft;
  int range;  // of the two hardware channels
};

const std::vector<int> c_car = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
const std::vector<int> c_tank = {6, 16, 20, 22, 23};
// These five pins get softPwmCreate instead of pinMode, so they must not appear in c_tank as well:
// the pin scan tests the digital list first and would then expect OUTPUT on them.
const std::vector<int> c_tank_soft = {5, 7, 24, 26, 27};
// The car's pins without 27, which the ship and the pan-tilt head drive by software PWM.
const std::vector<int> c_ship = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26};

const std::vector<model> c_models = {
    {101, "car0101", c_car, {}, 1000},          {102, "car0102", c_car, {}, 1000},
    {103, "car0103", c_car, {}, 1000},          {104, "car0104", c_car, {}, 1000},
    {202, "tank0202", c_tank, c_tank_soft, 1000}, {203, "tank0203", c_tank, c_tank_soft, 1000},
    {204, "tank0204", c_tank, c_tank_soft, 1000}, {206, "tank0206", c_tank, c_tank_soft, 1000},
    {301, "ship0301", c_ship, {27}, 1000},      {401, "ptz0401", c_ship, {27}, 1024},
};

// The stop leaves these pins at whatever level they hold, so a test that raises every pin expects
// exactly these to stay HIGH.
bool is_alarm_pin(int p) { return p == 16 || p == 20 || p == 22; }

// Every piece of process state the bring-up writes, back to power-on.
void fresh_board() {
  // Forgetting the bring-up returns the active type to 0, which resetting the board alone is not
  // relied on to do; the unknown-code test checks for that 0.
  device_init_forget();
  sim::reset();
}

// What one call leaves in the recording.
template <class F>
std::vector<std::string> recording_of(F f) {
  // Switching the recording on starts it empty, so consecutive calls of this helper don't see each
  // other's writes. The lines are copied out before it is switched off.
  sim::record(true);
  f();
  auto r = sim::recorded();
  sim::record(false);
  return r;
}

// The sandbox is a member, so it exists before the constructor body opens the log and is removed
// only after the destructor body has closed it. Keep the log handling in the bodies, or that order
// is lost.
struct logged_sandbox {
  sandbox box;
  logged_sandbox() { EXPECT_EQ(mylog_init(), 0); }
  ~logged_sandbox() { my_log_close(); }
  // Counts the lines that end in the message, which skips the timestamp in front. A short tail
  // therefore gathers several messages: "not found!" matches the init, stop and close errors
  // alike.
  int count(const std::string& message) const {
    int n = 0;
    for (const auto& line : read_lines(box.home_path("log/log.log")))
      n += line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0;
    return n;
  }
};

// Builds a line in the board's trace format: call("pwmSetRange", {21, 1000}) gives "pwmSetRange 21
// 1000".
std::string call(const char* name, std::initializer_list<int> args) {
  std::string s = name;
  for (int a : args) s += " " + std::to_string(a);
  return s;
}

}  // namespace

TEST(BringUp, EveryModelAsTheBoardSeesIt) {
  logged_sandbox log;
  for (const auto& m : c_models) {
    SCOPED_TRACE(m.name);
    fresh_board();
    const auto rec = recording_of([&] { device_init(m.type); });

    std::vector<std::string> want;
    // Mode and level alternate pin by pin; setting all the modes first and then all the levels
    // would fail the comparison.
    for (int p : m.digital) {
      want.push_back(call("pinMode", {p, OUTPUT}));
      want.push_back(call("digitalWrite", {p, LOW}));
    }
    for (int p : m.soft) want.push_back(call("softPwmCreate", {p, 0, 100}));
    for (const auto& s : {call("pinMode", {21, PWM_OUTPUT}), call("pinMode", {2, PWM_OUTPUT}),
                          call("pwmSetClock", {21, 480}), call("pwmSetRange", {21, m.range}),
                          call("pwmSetClock", {2, 480}), call("pwmSetRange", {2, m.range})})
      want.push_back(s);
    // Then the model's own rest operation, once: the same calls it makes alone.
    const auto rest = recording_of(find_model(m.type)->stop);
    // An empty rest would let the comparison below pass without showing that bring-up ends in the
    // rest operation.
    ASSERT_FALSE(rest.empty());
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(rec, want);

    // Scans every pin of the board, not just the model's, so a stray set-up of a foreign pin
    // shows. Software-PWM pins take the last branch too: creating one leaves its pin mode at -1.
    for (int p = 0; p < sim::pin_count; ++p) {
      const bool digital = std::count(m.digital.begin(), m.digital.end(), p) > 0;
      const bool soft = std::count(m.soft.begin(), m.soft.end(), p) > 0;
      if (digital) {
        EXPECT_EQ(sim::pin_mode(p), OUTPUT) << p;
        EXPECT_EQ(sim::pin_level(p), LOW) << p;
      } else if (p == 21 || p == 2) {
        EXPECT_EQ(sim::pin_mode(p), PWM_OUTPUT) << p;
        EXPECT_EQ(sim::pwm_clock(p), 480) << p;
        EXPECT_EQ(sim::pwm_range(p), m.range) << p;
      } else {
        EXPECT_EQ(sim::pin_mode(p), -1) << "pin " << p << " is no output of this model";
      }
      EXPECT_EQ(sim::softpwm_created(p), soft) << p;
      if (soft) {
        EXPECT_EQ(sim::softpwm_range(p), 100) << p;
        EXPECT_EQ(sim::softpwm_value(p), 0) << p;
      }
    }
    EXPECT_EQ(active_device_type(), m.type);
    EXPECT_EQ(std::vector<int>(active_digital_pins().begin(), active_digital_pins().end()), m.digital);
    EXPECT_EQ(std::vector<int>(active_soft_pwm_pins().begin(), active_soft_pwm_pins().end()), m.soft);
    // The log grows over the whole loop, yet the count stays 1 because each model's name makes its
    // line unique.
    EXPECT_EQ(log.count(std::string("[DEBUG] ") + m.name + " initialized successfully!"), 1);
  }
}

TEST(BringUp, UnknownCodesTouchNoPinAndKeepTheActiveType) {
  logged_sandbox log;
  for (int code : {0, 205, -1, 100, 999}) {
    fresh_board();
    EXPECT_TRUE(recording_of([&] { device_init(code); }).empty()) << code;
    EXPECT_EQ(active_device_type(), 0);
    EXPECT_EQ(log.count("[ERROR] Error: Device ID " + std::to_string(code) + " not found!"), 1) << code;
  }
  // With a model already up, a failed bring-up must leave its type and its pin list as they were,
  // so that later stops still act on car 101's 12 pins.
  fresh_board();
  device_init(101);
  EXPECT_TRUE(recording_of([] { device_init(205); }).empty());
  EXPECT_EQ(active_device_type(), 101);
  EXPECT_EQ(active_digital_pins().size(), 12u);
}

TEST(Stop, RestThenDigitalPinsLowSparingTheAlarmThenSoftPwmOff) {
  logged_sandbox log;
  for (const auto& m : c_models) {
    SCOPED_TRACE(m.name);
    fresh_board();
    device_init(m.type);
    // Raised first so that the LOW and 0 checked after the stop come from the stop and not from
    // bring-up.
    for (int p : m.digital) digitalWrite(p, HIGH);
    for (int p : m.soft) softPwmWrite(p, 40);

    // Recorded separately because the stop is expected to begin with these same calls. This run
    // leaves the raised digital and software-PWM pins for the stop to clear.
    const auto rest = recording_of(find_model(m.type)->stop);
    auto want = rest;
    for (int p : m.digital)
      if (!is_alarm_pin(p)) want.push_back(call("digitalWrite", {p, LOW}));
    for (int p : m.soft) want.push_back(call("softPwmWrite", {p, 0}));
    // Twice: the watchdog repeats the stop on every idle tick.
    for (int round = 0; round < 2; ++round) EXPECT_EQ(recording_of([&] { device_stop(m.type); }), want);

    for (int p : m.digital) EXPECT_EQ(sim::pin_level(p), is_alarm_pin(p) ? HIGH : LOW) << p;
    for (int p : m.soft) EXPECT_EQ(sim::softpwm_value(p), 0) << p;
    EXPECT_EQ(sim::pwm_range(21), m.range) << "the stop leaves the channels' set-up alone";
  }
  // Without a model there is nothing to rest, so code 0 writes no pin and leaves one error line.
  fresh_board();
  EXPECT_TRUE(recording_of([] { device_stop(0); }).empty());
  EXPECT_EQ(log.count("[ERROR] Error: Device stop ID 0 not found!"), 1);
}

namespace {

// Puts a planned write into the trace format, so that the plan can be compared with recorded calls
// as text.
std::string plan_line(const stop_write& w) {
  const char* name = w.call == gpio_call::pwm ? "pwmWrite" : w.call == gpio_call::digital ? "digitalWrite" : "softPwmWrite";
  return call(name, {w.pin, w.value});
}

}  // namespace

// The crash handler's copy of the stop: taken down at bring-up without a pin
// being touched (the bring-up test above sees no write of it), it is exactly
// what the watchdog's stop writes, whatever the outputs hold meanwhile; and
// written from the signal path it reaches the trace file and the board state.
TEST(StopPlan, IsTheModelsWholeStopAndTheSignalPathWritesIt) {
  logged_sandbox log;
  const std::string trace = log.box.path("signal_trace.log");
  for (const auto& m : c_models) {
    SCOPED_TRACE(m.name);
    fresh_board();
    device_init(m.type);
    // Copied before the outputs are changed below; a plan that depended on the current pin levels
    // would then differ from the recorded stop.
    std::vector<std::string> plan;
    for (const stop_write& w : stop_plan()) plan.push_back(plan_line(w));
    for (int p : m.digital) digitalWrite(p, HIGH);
    for (int p : m.soft) softPwmWrite(p, 40);
    pwmWrite(21, 90);
    pwmWrite(2, 60);
    EXPECT_EQ(plan, recording_of([&] { device_stop(m.type); }));

    // The stop just recorded has cleared these outputs, so they are raised again to make the
    // signal path's own effect visible.
    for (int p : m.digital) digitalWrite(p, HIGH);
    for (int p : m.soft) softPwmWrite(p, 40);
    pwmWrite(21, 90);
    // All models share one trace path, so the previous model's lines must be gone before this one
    // is compared with its plan.
    std::remove(trace.c_str());
    sim::trace_to(trace.c_str());
    stop_plan_write_from_signal();
    sim::trace_to(nullptr);
    std::vector<std::string> written;
    long long last_ns = 0;
    for (const auto& t : cartest::parse_trace(read_lines(trace))) {
      written.push_back(t.call);
      // Timestamps may repeat but not run backwards, so the file holds the writes in the order
      // they were made.
      EXPECT_GE(t.ns, last_ns);
      last_ns = t.ns;
    }
    EXPECT_EQ(written, plan);
    for (int p : m.digital) EXPECT_EQ(sim::pin_level(p), is_alarm_pin(p) ? HIGH : LOW) << p;
    for (int p : m.soft) EXPECT_EQ(sim::softpwm_value(p), 0) << p;
    // No model rests channel 21 at 90, so a changed value shows that the write reached the board
    // state as well as the file.
    EXPECT_NE(sim::pwm_value(21), 90);
  }
  // No model, no plan; and a model's plan does not outlive the next bring-up.
  fresh_board();
  // The failed second bring-up keeps tank 203's plan; only taking the plan for code 0 empties it.
  device_init(203);
  device_init(0);
  EXPECT_FALSE(stop_plan().empty()) << "an unknown code changes nothing";
  stop_plan_take(0);
  EXPECT_TRUE(stop_plan().empty());
  EXPECT_EQ(log.count("not found!"), 1);  // device_init(0) alone
}

TEST(Stop, PinAndSoftPwmDefaultsOnTheirOwn) {
  sandbox box;
  fresh_board();
  device_init(101);
  for (int p : c_car) digitalWrite(p, HIGH);
  // The function takes no type and works from the active model's pin list: 12 car pins less the
  // three alarm pins leave nine writes.
  EXPECT_EQ(recording_of(pin_all_default),
            (std::vector<std::string>{"digitalWrite 5 0", "digitalWrite 6 0", "digitalWrite 7 0", "digitalWrite 10 0",
                                      "digitalWrite 23 0", "digitalWrite 24 0", "digitalWrite 25 0",
                                      "digitalWrite 26 0", "digitalWrite 27 0"}));
  for (int p : {16, 20, 22}) EXPECT_EQ(sim::pin_level(p), HIGH) << p;
  EXPECT_TRUE(recording_of(pwm_all_default).empty()) << "the car has no software PWM";
}

TEST(Close, OnlyTanksHaveACloseAndUnknownCodesAreReported) {
  logged_sandbox log;
  for (const auto& m : c_models) {
    SCOPED_TRACE(m.name);
    fresh_board();
    device_init(m.type);
    device_end_close(m.type);
  }
  EXPECT_EQ(log.count("not found!"), 0);

  device_end_close(0);
  EXPECT_EQ(log.count("[ERROR] Error: Device close  ID 0 not found!"), 1);
  // Type 0, mode 1, value 50: an ordinary drive command, so only the unknown device code can be
  // what stops it.
  device_valt_t valt{0, 1, 50};
  fresh_board();
  EXPECT_TRUE(recording_of([&] { device_walk_control(0, &valt); }).empty());
  // The drive path reports an unknown code with the same line as the close, hence 2 after one call
  // of each.
  EXPECT_EQ(log.count("[ERROR] Error: Device close  ID 0 not found!"), 2);
}

TEST(ModelTables, RecordsForExactlyTheTenModels) {
  std::vector<int> registered;
  // Collected in table order and compared as a sequence, so a new model must be added here at its
  // place in the table.
  for (const model_record* model : model_records()) registered.push_back(model->face->device_type);
  EXPECT_EQ(registered, (std::vector<int>{101, 102, 103, 104, 202, 203, 204, 206, 301, 401}));
  for (int code : registered) {
    SCOPED_TRACE(code);
    const model_record* model = find_model(code);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->face->device_type, code);
    EXPECT_NE(model->stop, nullptr);
    EXPECT_NE(model->drive, nullptr);
    EXPECT_NE(model->pin_value, nullptr);
    EXPECT_EQ(model->pwm_range, code != 401 ? 1000 : 1024);
    // These three tanks carry the turret and recoil rows; 206 is a tank without them, so the test
    // can't go by code / 100 == 2.
    const bool limit_task = code == 202 || code == 203 || code == 204;
    EXPECT_EQ(model->turret != nullptr, limit_task);
    EXPECT_EQ(model->recoil != nullptr, limit_task);
    if (limit_task) {
      EXPECT_EQ(model->turret->left_pin, 5);
      EXPECT_EQ(model->turret->right_pin, 7);
      EXPECT_EQ(model->recoil->fire_pin, 27);
      EXPECT_EQ(model->recoil->recoil_ticks, 15);
      EXPECT_EQ(model->recoil->shot_gap_ms, 200);
      EXPECT_EQ(model->recoil->recoil_level, 80);
    }
    // Integer division puts 202 to 206 in group 2. Model 401 has no such row although its pin 27
    // is a software-PWM pin.
    EXPECT_EQ(model->soft_pwm != nullptr, code / 100 == 2 || code == 301);
    // 103 and 104 have pin operations of their own, as some of their command pins switch other or
    // additional pins.
    EXPECT_EQ(model->pin_value == public_pin_value, code != 103 && code != 104);
    EXPECT_EQ(model->heartbeat_tick_ms, code == 202 ? 45 : 100);
  }
  // The 206 tank's software-PWM operation is the 203 tank's, closing line and all.
  const soft_pwm_row& t206 = *find_model(206)->soft_pwm;
  const soft_pwm_row& t203 = *find_model(203)->soft_pwm;
  EXPECT_EQ(t206.gun_duty, t203.gun_duty);
  EXPECT_EQ(t206.other_duty, t203.other_duty);
  // Compared as text, not by address, so the two rows may hold separate copies of the line.
  EXPECT_STREQ(t206.closing, t203.closing);
  // 205 lies in the gap between two registered tanks, so the lookup has to match a code exactly
  // and not take a neighbour.
  for (int code : {0, -1, 205, 100}) {
    EXPECT_EQ(find_model(code), nullptr);
  }
  EXPECT_EQ(c_heartbeat_tick_ms, 100);
  // Pin arrays end at -1: one that starts with it counts as empty, while {5, -1} holds an entry.
  const int none[] = {-1};
  const int one[] = {5, -1};
  EXPECT_FALSE(get_array_length(none));
  EXPECT_TRUE(get_array_length(one));
}
