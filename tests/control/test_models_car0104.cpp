// Bulldozer 0104: travel bands on pin 21 with clamps, all-or-nothing turns on
// pin 2, no state.
#include <gtest/gtest.h>

#include "tests/control/model_rows.h"

using namespace modeltest;

namespace {

// Both sides of each change are listed: 49 still rests at 75 while 50 jumps to 65, and 149 gives
// 56 while 150 reaches the clamp at 55. back_edges mirrors these duties about 75.
const std::vector<edge> flont_edges = {
    {0, 75},  {49, 75}, {50, 65},  {60, 65},  {61, 63},  {70, 63},  {71, 63},
    {79, 63}, {80, 62}, {100, 60}, {149, 56}, {150, 55}, {200, 55}, {255, 55},
};
const std::vector<edge> back_edges = {
    {0, 75},  {49, 75}, {50, 85},  {60, 85},  {61, 87},  {70, 87},  {71, 87},
    {79, 87}, {80, 88}, {100, 90}, {149, 94}, {150, 95}, {200, 95}, {255, 95},
};
// Turns have no dead band: val 1 already gives the full 7 counts away from neutral.
const std::vector<edge> left_edges = {{0, 75}, {1, 68}, {49, 68}, {50, 68}, {200, 68}, {255, 68}};
const std::vector<edge> right_edges = {{0, 75}, {1, 82}, {49, 82}, {50, 82}, {200, 82}, {255, 82}};

}  // namespace

TEST(Car0104, TravelBands) {
  expect_rows(104, concat({edge_rows({}, 1, 21, flont_edges), edge_rows({}, 2, 21, back_edges)}));
}

TEST(Car0104, TurnsAreAllOrNothing) {
  expect_rows(104, concat({edge_rows({}, 3, 2, left_edges), edge_rows({}, 4, 2, right_edges)}));
}

TEST(Car0104, NoMemoryAndOtherModes) {
  // Turns give 68 and 82 whichever way the last travel went, and a third step field leaves the
  // travel duty at the table's 60.
  expect_rows(104, {
                       {{{2, 100}}, {{3, 100}, {4, 100}}, {pwm(2, 68), pwm(2, 82)}},
                       {{{1, 100}}, {{3, 100}, {4, 100}}, {pwm(2, 68), pwm(2, 82)}},
                       {{}, {{0, 100}, {5, 100}}, {}},
                       {{}, {{1, 100, 3}}, {pwm(21, 60)}},
                   });
}

TEST(Car0104, Stop) {
  // The setup takes both channels off neutral, to 95 and 82, so the stop's two 75s are real
  // changes.
  expect_rows(104, {{{{2, 200}, {4, 1}}, {watchdog_stop}, join({pwm(21, 75), pwm(2, 75)}, car_pin_reset())}});
}
