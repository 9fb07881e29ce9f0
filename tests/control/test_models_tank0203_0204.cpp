// Two-track tanks 0203 and 0204: travel writes both tracks mirrored, a turn
// idles one track while moving and spins in place (offset 30, 8-bit wrap)
// while standing. The two models run the same rows, each with its own flag.
#include <gtest/gtest.h>

#include "tests/control/model_rows.h"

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

}  // namespace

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
