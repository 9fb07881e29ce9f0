// Large car 0101: throttle and steering bands through the drive dispatcher,
// the servo formula, and the stop path.
#include <gtest/gtest.h>

#include "control/models/models.h"
#include "tests/control/model_rows.h"

using namespace modeltest;

namespace {

// Entries come in pairs holding both ends of a band: 50 and 55 give 71, and 56 moves on to 70.
// Values fall from rest at 75 to 55 at 200; from 201 on the command is ignored.
const std::vector<edge> flont_edges = {
    {0, 75},   {49, 75},  {50, 71},  {55, 71},  {56, 70},  {60, 70},  {61, 70},  {65, 70},
    {66, 70},  {70, 70},  {71, 69},  {75, 69},  {76, 68},  {90, 68},  {91, 68},  {100, 68},
    {101, 66}, {110, 66}, {111, 65}, {120, 65}, {121, 64}, {130, 64}, {131, 62}, {140, 62},
    {141, 60}, {150, 60}, {151, 59}, {160, 59}, {161, 58}, {170, 58}, {171, 57}, {180, 57},
    {181, 56}, {190, 56}, {191, 55}, {200, 55}, {201, no_write}, {255, no_write},
};
// 101..110 takes 80 (the slower of its neighbours).
const std::vector<edge> back_edges = {
    {0, 75},   {49, 75},  {50, 76},  {55, 76},  {56, 77},  {60, 77},  {61, 77},  {65, 77},
    {66, 78},  {70, 78},  {71, 78},  {75, 78},  {76, 79},  {90, 79},  {91, 80},  {100, 80},
    {101, 80}, {110, 80}, {111, 81}, {120, 81}, {121, 82}, {130, 82}, {131, 83}, {140, 83},
    {141, 84}, {150, 84}, {151, 85}, {160, 85}, {161, 86}, {170, 86}, {171, 87}, {180, 87},
    {181, 88}, {190, 88}, {191, 89}, {200, 89}, {201, no_write}, {255, no_write},
};

}  // namespace

// Modes 1 and 2 move channel 21, modes 3 and 4 channel 2.
TEST(Car0101, ThrottleAndSteeringBands) {
  expect_rows(101, concat({
                       edge_rows({}, 1, 21, flont_edges),
                       edge_rows({}, 2, 21, back_edges),
                       edge_rows({}, 3, 2, car_left_edges),
                       edge_rows({}, 4, 2, car_right_edges),
                   }));
}

TEST(Car0101, OtherModesAndTypeField) {
  // Modes 0, 5 and 255 write nothing. The third number of a command has no effect: 100 gives 68
  // with or without the 7. In the last row the first group only prepares the board, and its write
  // is not expected.
  expect_rows(101, {
                       {{}, {{0, 100}}, {}},
                       {{}, {{5, 100}}, {}},
                       {{}, {{255, 100}}, {}},
                       {{}, {{1, 100, 7}}, {pwm(21, 68)}},
                       {{}, {{3, 100, 255}}, {pwm(2, 113)}},
                       // each command keeps to its own channel
                       {{{3, 120}}, {{1, 50}, {4, 45}}, {pwm(21, 71), pwm(2, 63)}},
                   });
}

TEST(Car0101, StopAndBringUp) {
  sim::reset();
  device_init(101);
  EXPECT_EQ(sim::pwm_value(21), 75);
  EXPECT_EQ(sim::pwm_value(2), 75);
  // Both channels are moved off 75 beforehand (throttle 200 gives 55), so the stop has something
  // to undo. The rest values come before the pin reset.
  expect_rows(101, {
                       {{{1, 200}, {3, 120}}, {watchdog_stop},
                        join({pwm(21, 75), pwm(2, 75)}, car_pin_reset())},
                   });
}

TEST(Car0101, ServoFormula) {
  for (const edge& e : car_servo_values) {
    // Resetting for each angle keeps the recordings apart, and the comparison demands exactly one
    // write, on pin 2.
    sim::reset();
    sim::record(true);
    car_calculate_L_R(e.arg);
    EXPECT_EQ(sim::recorded(), std::vector<std::string>{pwm(2, e.value)}) << "angle " << e.arg;
  }
}
