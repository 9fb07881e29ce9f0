// Ship 0301: travel on pin 2 (forward below neutral), turns on pin 21 with the
// offset of 15 wrapping in 8 bits, the sense swapped after backward travel.
#include <gtest/gtest.h>

#include "tests/control/model_rows.h"

using namespace modeltest;

namespace {

// The offset applies to turns only, so a turn leaves the dead band at val 35, where the argument
// reaches 50.
constexpr int turn_offset = 15;
const std::vector<step> forward_memory = {{1, 0}};     // memory 0
// The val has to be non-zero here, because a backward command with val 0 puts the memory back to
// 0.
const std::vector<step> backward_memory = {{2, 100}};  // memory 1

// ship0301_mode_right_back and ship0301_mode_lift_flont
const std::vector<edge> up_edges = {
    {0, 75},  {49, 75}, {50, 79},  {60, 79},  {61, 80},  {70, 80},  {71, 80},
    {79, 80}, {80, 81}, {100, 83}, {219, 94}, {220, 95}, {255, 95},
};
// ship0301_mode_right_flont and ship0301_mode_lift_back
const std::vector<edge> down_edges = {
    {0, 75},  {49, 75}, {50, 71},  {60, 71},  {61, 70},  {70, 70},  {71, 70},
    {79, 70}, {80, 69}, {100, 67}, {219, 56}, {220, 55}, {255, 55},
};

}  // namespace

TEST(Ship0301, TravelBands) {
  expect_rows(301, concat({edge_rows({}, 1, 2, down_edges), edge_rows({}, 2, 2, up_edges)}));
}

// Argument edges of the rudder; arguments 0..14 come from val 241..255.
TEST(Ship0301, TurnBands) {
  // Both turn modes run under both memories. A changed memory swaps the two tables: mode 3 follows
  // down_edges after forward travel and up_edges after backward travel.
  expect_rows(301, concat({
                       edge_rows(forward_memory, 3, 21, down_edges, turn_offset),
                       edge_rows(forward_memory, 4, 21, up_edges, turn_offset),
                       edge_rows(backward_memory, 3, 21, up_edges, turn_offset),
                       edge_rows(backward_memory, 4, 21, down_edges, turn_offset),
                   }));
}

TEST(Ship0301, DirectionMemoryAndWrap) {
  // A turn with val 100 looks up argument 115, hence 66 or 84 depending on the memory. The last
  // four rows bracket the dead band and the wrap: 35 + 15 = 50 gives 71, 34 + 15 = 49 rests, 240 +
  // 15 = 255 gives the clamped 55, and 241 + 15 = 256 becomes 0 and rests at 75.
  expect_rows(301, {
                       {{}, {{1, 100}, {3, 100}, {4, 100}}, {pwm(2, 67), pwm(21, 66), pwm(21, 84)}},
                       {{}, {{2, 100}, {3, 100}, {4, 100}}, {pwm(2, 83), pwm(21, 84), pwm(21, 66)}},
                       {{{2, 100}}, {{2, 0}, {3, 100}}, {pwm(2, 75), pwm(21, 66)}},
                       {{{2, 100}, watchdog_stop}, {{3, 100}}, {pwm(21, 84)}},
                       {{{2, 100}}, {{0, 100}, {5, 100}, {3, 100, 6}}, {pwm(21, 84)}},
                       {forward_memory, {{3, 35}}, {pwm(21, 71)}},
                       {forward_memory, {{3, 34}}, {pwm(21, 75)}},
                       {forward_memory, {{3, 240}}, {pwm(21, 55)}},
                       {forward_memory, {{3, 241}}, {pwm(21, 75)}},
                   });
}

TEST(Ship0301, Stop) {
  // The turn after forward travel leaves pin 21 at 66, so both channels are off neutral when the
  // stop comes.
  expect_rows(301, {{{{1, 200}, {3, 100}}, {watchdog_stop}, join({pwm(21, 75), pwm(2, 75)}, ship_pin_reset())}});
}
