// Excavator 0103: travel on pin 2, turns on pin 21 with the sense following
// the last travel direction; the tails run unclamped.
#include <gtest/gtest.h>

#include "tests/control/model_rows.h"

using namespace modeltest;

namespace {

const std::vector<step> forward_memory = {{1, 100}};  // memory 0
const std::vector<step> backward_memory = {{2, 100}};  // memory 1

const std::vector<edge> right_flont_edges = {
    {0, 75},  {49, 75},  {50, 79},  {60, 79},  {61, 80},  {70, 80},
    {71, 80}, {79, 80},  {80, 81},  {100, 83}, {200, 93}, {255, 98},
};
const std::vector<edge> right_back_edges = {
    {0, 75},  {49, 75},  {50, 71},  {60, 71},  {61, 70},  {70, 70},
    {71, 70}, {79, 70},  {80, 69},  {100, 67}, {200, 57}, {255, 52},
};
// The left channel's trim: one count further out than the right.
const std::vector<edge> lift_flont_edges = {
    {0, 75},  {49, 75},  {50, 80},  {60, 80},  {61, 81},  {70, 81},
    {71, 81}, {79, 81},  {80, 82},  {100, 84}, {200, 94}, {250, 99}, {255, 99},
};
const std::vector<edge> lift_back_edges = {
    {0, 75},  {49, 75},  {50, 70},  {60, 70},  {61, 69},  {70, 69},
    {71, 69}, {79, 69},  {80, 68},  {100, 66}, {200, 56}, {250, 51}, {255, 51},
};

}  // namespace

TEST(Car0103, TravelBands) {
  expect_rows(103, concat({edge_rows({}, 1, 2, right_flont_edges), edge_rows({}, 2, 2, right_back_edges)}));
}

TEST(Car0103, TurnBandsAfterForwardTravel) {
  expect_rows(103, concat({edge_rows(forward_memory, 3, 21, lift_back_edges),
                           edge_rows(forward_memory, 4, 21, lift_flont_edges)}));
}

TEST(Car0103, TurnBandsAfterBackwardTravel) {
  expect_rows(103, concat({edge_rows(backward_memory, 3, 21, lift_flont_edges),
                           edge_rows(backward_memory, 4, 21, lift_back_edges)}));
}

TEST(Car0103, DirectionMemory) {
  expect_rows(103, {
                       {{}, {{1, 100}, {3, 100}, {4, 100}}, {pwm(2, 83), pwm(21, 66), pwm(21, 84)}},
                       {{}, {{2, 100}, {3, 100}, {4, 100}}, {pwm(2, 67), pwm(21, 84), pwm(21, 66)}},
                       // backward with val 0 is no backward travel
                       {{{2, 100}}, {{2, 0}, {3, 100}}, {pwm(2, 75), pwm(21, 66)}},
                       // a backward val too small to move still counts
                       {{}, {{2, 1}, {3, 100}}, {pwm(2, 75), pwm(21, 84)}},
                       // the watchdog stop keeps the memory
                       {{{2, 100}, watchdog_stop}, {{3, 100}}, {pwm(21, 84)}},
                       // other modes write nothing and keep the memory
                       {{{2, 100}}, {{0, 100}, {5, 100}, {3, 100}}, {pwm(21, 84)}},
                       {{{2, 100}}, {{3, 100, 1}}, {pwm(21, 84)}},
                   });
}

TEST(Car0103, Stop) {
  expect_rows(103, {{{{1, 200}, {3, 200}}, {watchdog_stop}, join({pwm(21, 75), pwm(2, 75)}, car_pin_reset())}});
}
