// Tank 0202: travel bands on pin 2 (its own backward table), turns on pin 21
// with the offset of 15 wrapping in 8 bits, the sense following the last
// travel direction.
#include <gtest/gtest.h>

#include "control/models/models.h"
#include "tests/control/model_rows.h"

using namespace modeltest;

namespace {

// Added to val in a byte before the band is looked up: val 100 is judged as 115, so a turn reaches
// its bands 15 counts earlier than travel does.
constexpr int turn_offset = 15;
const std::vector<step> forward_memory = {{1, 0}};     // memory 0
// Needs a non-zero val: a backward command with val 0 sets memory 0, as a forward one does.
const std::vector<step> backward_memory = {{2, 100}};  // memory 1

// mode_right_flont and mode_lift_flont
const std::vector<edge> flont_edges = {
    {0, 75},   {49, 75},  {50, 78},  {55, 78},  {56, 79},  {60, 79},  {61, 80},  {65, 80},
    {66, 81},  {70, 81},  {71, 82},  {75, 82},  {76, 83},  {90, 83},  {91, 84},  {100, 84},
    {101, 85}, {110, 85}, {111, 86}, {120, 86}, {121, 87}, {130, 87}, {131, 88}, {140, 88},
    {141, 89}, {150, 89}, {151, 90}, {160, 90}, {161, 91}, {170, 91}, {171, 92}, {180, 92},
    {181, 93}, {190, 93}, {191, 94}, {200, 94}, {201, no_write}, {255, no_write},
};
// Not the mirror of the forward table around 75: it holds 70 from 56 to 70, and steps from 68
// straight to 66 at 101. Don't derive it from flont_edges.
const std::vector<edge> right_back_edges = {
    {0, 75},   {49, 75},  {50, 71},  {55, 71},  {56, 70},  {60, 70},  {61, 70},  {65, 70},
    {66, 70},  {70, 70},  {71, 69},  {75, 69},  {76, 68},  {90, 68},  {91, 68},  {100, 68},
    {101, 66}, {110, 66}, {111, 65}, {120, 65}, {121, 64}, {130, 64}, {131, 62}, {140, 62},
    {141, 60}, {150, 60}, {151, 59}, {160, 59}, {161, 58}, {170, 58}, {171, 57}, {180, 57},
    {181, 56}, {190, 56}, {191, 55}, {200, 55}, {201, no_write}, {255, no_write},
};
// The exact mirror of flont_edges: the two values at an argument add up to 150, as 72 and 78 do at
// 50. From 201 up nothing is written, so the channel keeps its last duty.
const std::vector<edge> lift_back_edges = {
    {0, 75},   {49, 75},  {50, 72},  {55, 72},  {56, 71},  {60, 71},  {61, 70},  {65, 70},
    {66, 69},  {70, 69},  {71, 68},  {75, 68},  {76, 67},  {90, 67},  {91, 66},  {100, 66},
    {101, 65}, {110, 65}, {111, 64}, {120, 64}, {121, 63}, {130, 63}, {131, 62}, {140, 62},
    {141, 61}, {150, 61}, {151, 60}, {160, 60}, {161, 59}, {170, 59}, {171, 58}, {180, 58},
    {181, 57}, {190, 57}, {191, 56}, {200, 56}, {201, no_write}, {255, no_write},
};

}  // namespace

TEST(Tank0202, TravelBands) {
  expect_rows(202, concat({edge_rows({}, 1, 2, flont_edges), edge_rows({}, 2, 2, right_back_edges)}));
}

// The turn argument is val + 15: the rows are at argument edges, and the
// arguments 0..14 are reached by val 241..255 through the 8-bit wrap.
TEST(Tank0202, TurnBandsAfterForwardTravel) {
  // Mode 3 takes the first table, mode 4 the second. Val 35 gives argument 50, the first that
  // moves: 72 for mode 3, 78 for mode 4.
  expect_rows(202, turn_rows(forward_memory, lift_back_edges, flont_edges, turn_offset));
}

TEST(Tank0202, TurnBandsAfterBackwardTravel) {
  // The same rows with the tables exchanged, since memory 1 reverses the sense of both turns.
  expect_rows(202, turn_rows(backward_memory, flont_edges, lift_back_edges, turn_offset));
}

// Val 185 gives 200, the last band. From 186 to 240 the argument is 201 to 255 and nothing is
// written; 241 wraps to 0, so the highest vals write rest.
TEST(Tank0202, TurnOffsetWrap) {
  expect_rows(202, {
                       {forward_memory, {{3, 185}}, {pwm(21, 56)}},
                       {forward_memory, {{3, 186}}, {}},
                       {forward_memory, {{3, 200}}, {}},
                       {forward_memory, {{3, 240}}, {}},
                       {forward_memory, {{3, 241}}, {pwm(21, 75)}},
                       {forward_memory, {{3, 250}}, {pwm(21, 75)}},
                       {forward_memory, {{4, 255}}, {pwm(21, 75)}},
                   });
}

// A turn at 100 shows the memory: mode 3 writes 86 after backward travel and 64 after forward. A
// stop, modes 0 and 5 and a third command value leave it alone.
TEST(Tank0202, DirectionMemory) {
  expect_rows(202, {
                       {{}, {{2, 100}, {3, 100}}, {pwm(2, 68), pwm(21, 86)}},
                       {{}, {{1, 100}, {3, 100}}, {pwm(2, 84), pwm(21, 64)}},
                       {{{2, 100}}, {{2, 0}, {3, 100}}, {pwm(2, 75), pwm(21, 64)}},
                       {{{2, 100}, watchdog_stop}, {{3, 100}}, {pwm(21, 86)}},
                       {{{2, 100}}, {{0, 100}, {5, 100}, {3, 100}}, {pwm(21, 86)}},
                       {{{2, 100}}, {{4, 100, 2}}, {pwm(21, 64)}},
                   });
  // The memory is the process-wide one.
  run_row(202, {{}, {{2, 100}}, {}});
  // The row above expects no writes although backward 100 writes pin 2; it is run just to set the
  // memory.
  EXPECT_EQ(tank0202_direction_memory(), 1);
  run_row(202, {{}, {{1, 100}}, {}});
  EXPECT_EQ(tank0202_direction_memory(), 0);
}

// The set-up takes both channels off rest, pin 2 to 94 and pin 21 to 64. The stop must rest the
// turn channel before the travel channel, then reset the pins.
TEST(Tank0202, Stop) {
  expect_rows(202, {{{{1, 200}, {3, 100}}, {watchdog_stop}, join({pwm(21, 75), pwm(2, 75)}, tank_pin_reset())}});
}
