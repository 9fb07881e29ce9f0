// Small car 0102: duty cycle on pin 21 with the direction on pin 26, the
// shared steering, and the stop path that leaves pin 26 to the pin reset.
#include <gtest/gtest.h>

#include "control/models/models.h"
#include "tests/control/model_rows.h"

using namespace modeltest;

namespace {

// Forward: pin 26 high, then the channel (lower is faster).
std::vector<row> flont_rows(const std::vector<edge>& edges) {
  std::vector<row> rows;
  for (const edge& e : edges) {
    std::vector<std::string> w{level(26, 1)};
    // no_write drops only the channel call. An argument of 201 still sets pin 26 high and leaves
    // the duty as it was.
    if (e.value != no_write) w.push_back(pwm(21, e.value));
    rows.push_back({{}, {{1, e.arg}}, w});
  }
  return rows;
}

// With pin 26 low the duty works the other way round, so higher is faster: 50 gives 300 and 200
// gives 600.
std::vector<row> back_rows(const std::vector<edge>& edges) {
  std::vector<row> rows;
  for (const edge& e : edges) {
    std::vector<std::string> w{level(26, 0)};
    if (e.value != no_write) w.push_back(pwm(21, e.value));
    rows.push_back({{}, {{2, e.arg}}, w});
  }
  return rows;
}

// The table starts at 1 because 0 produces an extra write on pin 26 and has its own test. A value
// of 1000 is the channel's whole range, so 1 to 49 hold it high beside the high pin 26.
const std::vector<edge> flont_edges = {
    {1, 1000},  {49, 1000}, {50, 450},  {60, 450},  {61, 400},  {70, 400},
    {71, 350},  {90, 350},  {91, 300},  {110, 300}, {111, 250}, {120, 250},
    {121, 250}, {130, 250}, {131, 200}, {140, 200}, {141, 200}, {150, 200},
    {151, 150}, {160, 150}, {161, 100}, {170, 100}, {171, 50},  {180, 50},
    {181, 50},  {190, 50},  {191, 0},   {200, 0},   {201, no_write}, {255, no_write},
};
// Here 0 needs no special case: pin 26 is already low, and duty 0 is then rest.
const std::vector<edge> back_edges = {
    {0, 0},     {1, 0},     {49, 0},    {50, 300},  {60, 300},  {61, 300},
    {70, 300},  {71, 300},  {90, 300},  {91, 300},  {110, 300}, {111, 325},
    {120, 325}, {121, 350}, {130, 350}, {131, 375}, {140, 375}, {141, 400},
    {150, 400}, {151, 400}, {160, 400}, {161, 425}, {170, 425}, {171, 450},
    {180, 450}, {181, 475}, {190, 475}, {191, 600}, {200, 600}, {201, no_write},
    {255, no_write},
};

}  // namespace

TEST(Car0102, ThrottleBands) {
  expect_rows(102, concat({flont_rows(flont_edges), back_rows(back_edges)}));
}

// Forward 0 drops pin 26 again so that the 0 on the channel is rest, not full
// speed.
TEST(Car0102, ForwardZeroLeavesBothMotorInputsLow) {
  expect_rows(102, {{{}, {{1, 0}}, {level(26, 1), level(26, 0), pwm(21, 0)}}});
  EXPECT_EQ(sim::pin_level(26), 0);
  EXPECT_EQ(sim::pwm_value(21), 0);
}

// The expected values are the same shared tables the 0101 tests use, and steering never touches
// pin 26.
TEST(Car0102, SteeringBands) {
  expect_rows(102, concat({edge_rows({}, 3, 2, car_left_edges), edge_rows({}, 4, 2, car_right_edges)}));
}

TEST(Car0102, OtherModesAndTypeField) {
  // Forward 191 shows duty 0 as the top speed band, told apart from rest only by the high pin 26.
  // The last row mixes throttle and steering, and each writes its own channel.
  expect_rows(102, {
                       {{}, {{0, 100}}, {}},
                       {{}, {{5, 100}}, {}},
                       {{}, {{1, 191, 9}}, {level(26, 1), pwm(21, 0)}},
                       {{{4, 108}}, {{2, 110}, {3, 44}}, {level(26, 0), pwm(21, 300), pwm(2, 75)}},
                   });
}

TEST(Car0102, StopLeavesPinTwentySixToThePinReset) {
  // Rest on channel 21 is 0 for this car, where 0101 rests at 75; the steering centre is 75 on
  // both.
  sim::reset();
  device_init(102);
  EXPECT_EQ(sim::pwm_value(21), 0);
  EXPECT_EQ(sim::pwm_value(2), 75);

  // The model's functions are called directly, so that nothing but its own stop acts on the pins.
  // Afterwards duty 0 stands beside a high pin 26, the same pair as forward 191 to 200, which is
  // why a pin reset has to follow.
  car0102_mode_1_flont(100);
  ASSERT_EQ(sim::pin_level(26), 1);
  sim::record(true);
  car0102_speed_stop();
  EXPECT_EQ(sim::recorded(), (std::vector<std::string>{pwm(21, 0), pwm(2, 75)}));
  EXPECT_EQ(sim::pin_level(26), 1);

  // Through the watchdog the same two writes are followed by the pin reset, and that is what takes
  // pin 26 low.
  expect_rows(102, {{{{1, 100}}, {watchdog_stop}, join({pwm(21, 0), pwm(2, 75)}, car_pin_reset())}});
  EXPECT_EQ(sim::pin_level(26), 0);
}

// Runs this model's own function against the value table of car 0101, so a change to either
// formula alone fails one of the two tests.
TEST(Car0102, ServoFormulaIsTheLargeCars) {
  for (const edge& e : car_servo_values) {
    sim::reset();
    sim::record(true);
    car0102_calculate_L_R(e.arg);
    EXPECT_EQ(sim::recorded(), std::vector<std::string>{pwm(2, e.value)}) << "angle " << e.arg;
  }
}
