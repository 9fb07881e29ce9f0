// Pan-tilt head 0401: its own 1024-count PWM set-up, one 3-degree step per
// command within clamped limits, and a stop that holds the rest position but
// keeps the stored angles. Each TEST runs in its own process, so the angles
// start at 90/90 in every test.
#include <gtest/gtest.h>

#include "control/models/models.h"
#include "tests/control/model_rows.h"

using namespace modeltest;

namespace {

void bring_up() {
  sim::reset();
  device_init(401);
}

// Runs the commands in order from the current angles, each against its own
// expected writes.
void expect_script(const std::vector<row>& script) {
  for (const row& r : script) {
    sim::record(true);
    for (const step& s : r.cmds) run_step(s);
    EXPECT_EQ(sim::recorded(), r.writes) << describe(r.cmds);
  }
}

constexpr step up{1, 1};
constexpr step down{2, 1};
constexpr step right{3, 1};
constexpr step left{4, 1};

}  // namespace

TEST(Ptz0401, ServoFormula) {
  const std::vector<edge> values = {
      {-5, 25}, {0, 25},   {30, 36},  {45, 42},  {60, 48},  {70, 52},  {75, 54},   {90, 59},
      {105, 65}, {110, 67}, {120, 71}, {135, 76}, {150, 82}, {270, 128}, {300, 128},
  };
  for (const edge& e : values) {
    EXPECT_EQ(calculate_duty_cycle(calculate_pulse_width(e.arg)), e.value) << "angle " << e.arg;
  }
  EXPECT_FLOAT_EQ(calculate_pulse_width(0), 0.5f);
  EXPECT_FLOAT_EQ(calculate_pulse_width(270), 2.5f);
}

TEST(Ptz0401, BringUpAtRest) {
  bring_up();
  for (int pin : {21, 2}) {
    EXPECT_EQ(sim::pwm_range(pin), 1024);
    EXPECT_EQ(sim::pwm_clock(pin), 480);
    EXPECT_EQ(sim::pwm_value(pin), 59);
  }
}

TEST(Ptz0401, OneStepEachWayFromRest) {
  bring_up();
  expect_script({
      {{}, {right}, {pwm(2, 60)}},  // pan 93
      {{}, {left}, {pwm(2, 59)}},   // 90
      {{}, {left}, {pwm(2, 58)}},   // 87
      {{}, {up}, {pwm(21, 60)}},    // tilt 93
      {{}, {down}, {pwm(21, 59)}},  // 90
      {{}, {down}, {pwm(21, 58)}},  // 87
  });
}

TEST(Ptz0401, ValZeroAndOtherModesDoNothing) {
  bring_up();
  expect_script({
      {{}, {{1, 0}, {3, 0}, {0, 1}, {5, 1}, {255, 1}}, {}},
      {{}, {{1, 255}}, {pwm(21, 60)}},  // still from 90, and any non-zero val is one step
      {{}, {{3, 7, 9}}, {pwm(2, 60)}},
  });
}

// The clamp leaves the grid: 108 -> 110, and the way back is 107, 104, ...
TEST(Ptz0401, TiltClampsOffTheGrid) {
  bring_up();
  expect_script({
      {{}, {up, up, up, up, up, up, up},
       {pwm(21, 60), pwm(21, 62), pwm(21, 63), pwm(21, 64), pwm(21, 65), pwm(21, 66), pwm(21, 67)}},
      {{}, {up}, {pwm(21, 67)}},    // held at 110
      {{}, {down}, {pwm(21, 66)}},  // 107
      {{}, {down}, {pwm(21, 65)}},  // 104
      {{}, {down}, {pwm(21, 63)}},  // 101
  });
}

TEST(Ptz0401, PanReachesBothLimitsExactly) {
  bring_up();
  sim::record(true);
  for (int i = 0; i < 21; ++i) run_step(left);
  std::vector<std::string> writes = sim::recorded();
  ASSERT_EQ(writes.size(), 21u);
  EXPECT_EQ(writes[18], pwm(2, 38));  // 33
  EXPECT_EQ(writes[19], pwm(2, 36));  // 30
  EXPECT_EQ(writes[20], pwm(2, 36));  // held at 30

  sim::record(true);
  for (int i = 0; i < 41; ++i) run_step(right);
  writes = sim::recorded();
  ASSERT_EQ(writes.size(), 41u);
  EXPECT_EQ(writes[19], pwm(2, 59));  // back at 90 on the grid
  EXPECT_EQ(writes[39], pwm(2, 82));  // 150
  EXPECT_EQ(writes[40], pwm(2, 82));  // held
}

TEST(Ptz0401, StopHoldsRestButKeepsTheAngles) {
  bring_up();
  for (int i = 0; i < 5; ++i) run_step(right);  // pan 105
  run_step(up);                                 // tilt 93
  expect_script({
      {{}, {watchdog_stop}, join({pwm(21, 59), pwm(2, 59)}, ship_pin_reset())},
      {{}, {right}, {pwm(2, 66)}},  // 108, not 93
      {{}, {up}, {pwm(21, 62)}},    // 96
  });
  sim::record(true);
  PTZ_pwm_init();
  EXPECT_EQ(sim::recorded(), (std::vector<std::string>{pwm(21, 59), pwm(2, 59)}));
}

TEST(Ptz0401, EachStepPrintsItsValue) {
  bring_up();
  testing::internal::CaptureStdout();
  run_step(right);
  run_step(down);
  PTZ_pwm_init();  // the stop prints nothing
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "60\n58\n");
}
