// Water tank 0206: the wide first band, the right channel's one-count offset,
// turn senses opposite to 0202's, and the turn offset of 10 wrapping in 8 bits.
#include <gtest/gtest.h>

#include "tests/control/model_rows.h"

using namespace modeltest;

namespace {

// Turns leave the dead band at val 40 and reach the clamp at val 210, where the argument is 220.
constexpr int turn_offset = 10;
const std::vector<step> forward_memory = {{1, 0}};     // memory 0
const std::vector<step> backward_memory = {{2, 100}};  // memory 1

// The first band is flat from 50 to 100, then the duty jumps from 79 to 83 at 101. From there on
// the values equal those of lift_flont_edges.
const std::vector<edge> right_flont_edges = {
    {0, 75},   {49, 75},  {50, 79},  {60, 79},  {61, 79},  {100, 79},
    {101, 83}, {110, 84}, {219, 94}, {220, 95}, {255, 95},
};
// The duty moves back towards neutral at 61, from 70 to 71, so this table does not fall steadily
// and is no exact mirror of right_flont_edges.
const std::vector<edge> right_back_edges = {
    {0, 75},   {49, 75},  {50, 70},  {60, 70},  {61, 71},  {100, 71},
    {101, 67}, {110, 66}, {219, 56}, {220, 55}, {255, 55},
};
const std::vector<edge> lift_flont_edges = {
    {0, 75},   {49, 75},  {50, 80},  {60, 80},  {61, 80},  {100, 80},
    {101, 83}, {110, 84}, {219, 94}, {220, 95}, {255, 95},
};
const std::vector<edge> lift_back_edges = {
    {0, 75},   {49, 75},  {50, 70},  {60, 70},  {61, 70},  {100, 70},
    {101, 67}, {110, 66}, {219, 56}, {220, 55}, {255, 55},
};

}  // namespace

TEST(Tank0206, TravelBands) {
  expect_rows(206, concat({edge_rows({}, 1, 2, right_flont_edges), edge_rows({}, 2, 2, right_back_edges)}));
}

// Argument edges of the turn routines; arguments 0..9 come from val 246..255.
TEST(Tank0206, TurnBands) {
  // After forward travel mode 3 raises the duty and mode 4 lowers it; after backward travel the
  // two tables change places.
  expect_rows(206, concat({
                       edge_rows(forward_memory, 3, 21, lift_flont_edges, turn_offset),
                       edge_rows(forward_memory, 4, 21, lift_back_edges, turn_offset),
                       edge_rows(backward_memory, 3, 21, lift_back_edges, turn_offset),
                       edge_rows(backward_memory, 4, 21, lift_flont_edges, turn_offset),
                   }));
}

TEST(Tank0206, DirectionMemoryAndWrap) {
  // A turn with val 100 looks up argument 110, hence 84 or 66. At the wrap, 245 + 10 = 255 still
  // gives the clamped 95, while 246 + 10 = 256 becomes 0 and 255 + 10 becomes 9, both inside the
  // dead band.
  expect_rows(206, {
                       {{}, {{1, 100}, {3, 100}}, {pwm(2, 79), pwm(21, 84)}},
                       {{}, {{2, 100}, {3, 100}}, {pwm(2, 71), pwm(21, 66)}},
                       {{{2, 100}}, {{2, 0}, {3, 100}}, {pwm(2, 75), pwm(21, 84)}},
                       {{{2, 100}, watchdog_stop}, {{3, 100}}, {pwm(21, 66)}},
                       {{{2, 100}}, {{0, 100}, {5, 100}, {4, 100, 4}}, {pwm(21, 84)}},
                       {forward_memory, {{3, 245}}, {pwm(21, 95)}},
                       {forward_memory, {{3, 246}}, {pwm(21, 75)}},
                       {forward_memory, {{4, 255}}, {pwm(21, 75)}},
                   });
}

TEST(Tank0206, Stop) {
  // Travel and turn first take both channels above neutral, so the stop has to bring each one back
  // to 75 before the pin resets.
  expect_rows(206, {{{{1, 200}, {3, 100}}, {watchdog_stop}, join({pwm(21, 75), pwm(2, 75)}, tank_pin_reset())}});
}
