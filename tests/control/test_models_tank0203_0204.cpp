// Two-track tanks 0203 and 0204: travel writes both tracks mirrored, a turn
// idles one track while moving and spins in place (offset 30, 8-bit wrap)
// while standing. The two models run the same rows, each with its own flag.
// Their stop also switches the turret motors off, which ends the turret
// limit task's converter reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "control/gpio_control.h"
#include "control/tank_common.h"
#include "modules/logger/mylog.h"
#include "tests/control/model_rows.h"
#include "tests/support/sandbox.h"
#include "tests/support/sim_chips.h"

using namespace modeltest;

namespace {

constexpr int spin_offset = 30;
const std::vector<step> standing = {{1, 0}};  // moving flag 0

// Argument edges: up(a) and down(a).
struct updown {
  int arg;
  int up;
  int down;
};
const std::vector<updown> updown_edges = {
    {0, 75, 75},  {49, 75, 75},  {50, 79, 71},  {60, 79, 71},   {61, 80, 70},
    {70, 80, 70}, {71, 80, 70},  {79, 80, 70},  {80, 81, 69},   {100, 83, 67},
    {150, 88, 62}, {219, 94, 56}, {220, 95, 55}, {255, 95, 55},
};

std::vector<row> band_rows() {
  std::vector<row> rows;
  for (const updown& e : updown_edges) {
    rows.push_back({{}, {{1, e.arg}}, {pwm(21, e.up), pwm(2, e.down)}});
    rows.push_back({{}, {{2, e.arg}}, {pwm(21, e.down), pwm(2, e.up)}});
    const int spin_val = (e.arg - spin_offset + 256) % 256;  // 0..29 from 226..255
    rows.push_back({standing, {{3, spin_val}}, {pwm(21, e.down), pwm(2, e.down)}});
    rows.push_back({standing, {{4, spin_val}}, {pwm(21, e.up), pwm(2, e.up)}});
  }
  return rows;
}

const std::vector<row> flag_rows = {
    {{}, {{1, 100}, {3, 100}}, {pwm(21, 83), pwm(2, 67), pwm(21, 75)}},
    {{}, {{1, 100}, {4, 100}}, {pwm(21, 83), pwm(2, 67), pwm(2, 75)}},
    {{{2, 200}}, {{3, 0}, {4, 255}}, {pwm(21, 75), pwm(2, 75)}},
    // a val too small to move the tracks still sets the flag
    {{}, {{1, 30}, {3, 100}}, {pwm(21, 75), pwm(2, 75), pwm(21, 75)}},
    {{{1, 100}}, {{1, 0}, {3, 100}}, {pwm(21, 75), pwm(2, 75), pwm(21, 64), pwm(2, 64)}},
    // the watchdog stop keeps the flag until a travel command with val 0
    {{{1, 100}, watchdog_stop}, {{3, 100}}, {pwm(21, 75)}},
    {{{1, 100}, watchdog_stop}, {{2, 0}, {4, 100}}, {pwm(21, 75), pwm(2, 75), pwm(21, 86), pwm(2, 86)}},
    // other modes write nothing and keep the flag
    {{{1, 100}}, {{0, 100}, {5, 100}, {3, 100}}, {pwm(21, 75)}},
    {standing, {{0, 100}, {5, 100}, {3, 100}}, {pwm(21, 64), pwm(2, 64)}},
    {standing, {{4, 100, 9}}, {pwm(21, 86), pwm(2, 86)}},
    // the spin wrap edge
    {standing, {{3, 225}}, {pwm(21, 55), pwm(2, 55)}},
    {standing, {{3, 226}}, {pwm(21, 75), pwm(2, 75)}},
};

int input2_reads() {
  const auto rec = sim::recorded();
  return static_cast<int>(std::count(rec.begin(), rec.end(), "i2c 48 w 01 e1 83"));
}

// The watchdog's stop writes every software-PWM output off, a running turret
// motor's too: the limit task, reading while the motor ran, goes back to
// sleep, and a vehicle left standing by its app costs nothing there.
void expect_stop_ends_the_limit_reads(int type) {
  using namespace std::chrono_literals;
  cartest::sandbox box;
  ASSERT_EQ(mylog_init(), 0);
  cartest::board_with_default_chips();
  device_init(type);
  for (int motor : {5, 7}) {
    SCOPED_TRACE(motor);
    sim::record(true);
    device_gpio_control(type, motor, 1);  // the first one also starts the task
    ASSERT_TRUE(cartest::wait_until([] { return input2_reads() >= 3; }, 5s));
    run_step(watchdog_stop);
    EXPECT_EQ(sim::softpwm_value(motor), 0);
    std::this_thread::sleep_for(30ms);  // the pass in progress ends
    sim::record(true);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(input2_reads(), 0);
  }
  tank_thread_close();
}

}  // namespace

TEST(Tank0203, StopEndsTheTurretLimitReads) { expect_stop_ends_the_limit_reads(203); }
TEST(Tank0204, StopEndsTheTurretLimitReads) { expect_stop_ends_the_limit_reads(204); }

TEST(Tank0203, Bands) { expect_rows(203, band_rows()); }
TEST(Tank0204, Bands) { expect_rows(204, band_rows()); }
TEST(Tank0203, MovingFlag) { expect_rows(203, flag_rows); }
TEST(Tank0204, MovingFlag) { expect_rows(204, flag_rows); }

// Fresh process: the flag starts at 0.
TEST(Tank0203, SpinsFromStart) {
  sim::reset();
  device_init(203);
  sim::record(true);
  run_step({3, 100});
  run_step({4, 100});
  EXPECT_EQ(sim::recorded(), (std::vector<std::string>{pwm(21, 64), pwm(2, 64), pwm(21, 86), pwm(2, 86)}));
}

TEST(Tank0204, FlagIsItsOwn) {
  sim::reset();
  device_init(204);
  run_step({1, 0});
  device_init(203);
  run_step({1, 100});  // 0203 moving
  device_init(204);
  sim::record(true);
  run_step({3, 100});
  EXPECT_EQ(sim::recorded(), (std::vector<std::string>{pwm(21, 64), pwm(2, 64)}));

  device_init(203);
  sim::record(true);
  run_step({3, 100});
  EXPECT_EQ(sim::recorded(), (std::vector<std::string>{pwm(21, 75)}));
}

TEST(Tank0203, Stop) {
  expect_rows(203, {{{{1, 200}}, {watchdog_stop}, join({pwm(21, 75), pwm(2, 75)}, tank_pin_reset())}});
}
TEST(Tank0204, Stop) {
  expect_rows(204, {{{{2, 200}}, {watchdog_stop}, join({pwm(21, 75), pwm(2, 75)}, tank_pin_reset())}});
}
