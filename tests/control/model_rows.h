// Drive-command rows for the vehicle model tests: each row brings the model up
// on a fresh simulated board, runs its prior commands unrecorded, then records
// its commands and compares every channel and pin write with the expected list.
// Each row sets up the state it needs, so rows do not depend on their order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "platform/sim/sim_board.h"

namespace modeltest {

// One command: a drive triple, or (mode -1) the watchdog's whole stop path.
struct step {
  int mode;
  int val;
  int type = 0;
};
inline constexpr step watchdog_stop{-1, 0};

struct row {
  std::vector<step> prior;          // run before the recording starts
  std::vector<step> cmds;           // recorded
  std::vector<std::string> writes;  // exact trace lines, in order
};

inline std::string pwm(int pin, int value) {
  return "pwmWrite " + std::to_string(pin) + " " + std::to_string(value);
}
inline std::string level(int pin, int value) {
  return "digitalWrite " + std::to_string(pin) + " " + std::to_string(value);
}
inline std::string soft(int pin, int value) {
  return "softPwmWrite " + std::to_string(pin) + " " + std::to_string(value);
}

inline void run_step(const step& s) {
  if (s.mode < 0) {
    device_stop(active_device_type());
    return;
  }
  device_valt_t triple{static_cast<uint8_t>(s.type), static_cast<uint8_t>(s.mode),
                       static_cast<uint8_t>(s.val)};
  device_walk_control(active_device_type(), &triple);
}

inline std::vector<std::string> run_row(int device_type, const row& r) {
  sim::reset();
  device_init(device_type);
  for (const step& s : r.prior) run_step(s);
  sim::record(true);
  for (const step& s : r.cmds) run_step(s);
  std::vector<std::string> out = sim::recorded();
  sim::record(false);
  return out;
}

inline std::string describe(const std::vector<step>& steps) {
  std::string text;
  for (const step& s : steps) {
    if (!text.empty()) text += ", ";
    text += s.mode < 0 ? std::string("stop")
                       : "mode " + std::to_string(s.mode) + " val " + std::to_string(s.val) +
                             (s.type != 0 ? " type " + std::to_string(s.type) : "");
  }
  return "[" + text + "]";
}

inline void expect_rows(int device_type, const std::vector<row>& rows) {
  for (const row& r : rows) {
    EXPECT_EQ(run_row(device_type, r), r.writes)
        << "type " << device_type << ", after " << describe(r.prior) << ": " << describe(r.cmds);
  }
}

// One value routine at its band edges: argument -> value on the channel, or
// no_write when the channel must be left alone.
inline constexpr int no_write = -1;
struct edge {
  int arg;
  int value;
};

// Rows for a routine reached by a single command whose val becomes the
// routine's argument plus `offset` (the turn offsets), wrapping in 8 bits: the
// smallest arguments are reached by the largest vals.
inline std::vector<row> edge_rows(const std::vector<step>& prior, int mode, int pin,
                                  const std::vector<edge>& edges, int offset = 0) {
  std::vector<row> rows;
  for (const edge& e : edges) {
    const int val = (e.arg - offset + 256) % 256;
    rows.push_back({prior, {{mode, val}},
                    e.value == no_write ? std::vector<std::string>{}
                                        : std::vector<std::string>{pwm(pin, e.value)}});
  }
  return rows;
}

// Steering of both cars, val -> pin 2, both sides of every band boundary.
inline const std::vector<edge> car_left_edges = {
    {0, 75},    {44, 75},   {45, 86},   {51, 86},   {52, 91},   {57, 91},   {58, 97},
    {63, 97},   {64, 97},   {69, 97},   {70, 102},  {75, 102},  {76, 105},  {81, 105},
    {82, 108},  {93, 108},  {94, 113},  {100, 113}, {101, 119}, {107, 119}, {108, 125},
    {120, 125}, {121, no_write}, {255, no_write},
};
inline const std::vector<edge> car_right_edges = {
    {0, 75},   {44, 75},  {45, 63},  {51, 63},  {52, 61},  {57, 61},  {58, 59},  {63, 59},
    {64, 55},  {69, 55},  {70, 50},  {75, 50},  {76, 47},  {81, 47},  {82, 41},  {93, 41},
    {94, 36},  {100, 36}, {101, 30}, {107, 30}, {108, 25}, {120, 25}, {121, no_write},
    {255, no_write},
};

// The car servo formula, angle -> count, including both clamps.
inline const std::vector<edge> car_servo_values = {
    {-10, 25}, {0, 25},    {10, 30},   {20, 36},   {30, 41},   {40, 47},   {45, 50},
    {55, 55},  {62, 59},   {66, 61},   {70, 63},   {90, 75},   {110, 86},  {120, 91},
    {130, 97}, {140, 102}, {145, 105}, {150, 108}, {160, 113}, {170, 119}, {180, 125},
    {200, 125},
};

inline std::vector<row> concat(std::vector<std::vector<row>> parts) {
  std::vector<row> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The turns of a drive-and-turn model after one travel prelude: mode 3 runs
// the channel-21 routine of `left_edges`, mode 4 that of `right_edges`, both
// with the model's turn offset.
inline std::vector<row> turn_rows(const std::vector<step>& prior, const std::vector<edge>& left_edges,
                                  const std::vector<edge>& right_edges, int offset = 0) {
  return concat({edge_rows(prior, 3, 21, left_edges, offset), edge_rows(prior, 4, 21, right_edges, offset)});
}

// A steering servo routine against car_servo_values, called directly: one
// write on pin 2 per angle.
inline void expect_servo_values(void (*servo)(int angle)) {
  for (const edge& e : car_servo_values) {
    sim::reset();
    sim::record(true);
    servo(e.arg);
    EXPECT_EQ(sim::recorded(), std::vector<std::string>{pwm(2, e.value)}) << "angle " << e.arg;
  }
}

// What the general reset after every stop handler writes (alarm pins 16, 20
// and 22 spared).
inline std::vector<std::string> car_pin_reset() {
  std::vector<std::string> out;
  for (int p : {5, 6, 7, 10, 23, 24, 25, 26, 27}) out.push_back(level(p, 0));
  return out;
}
inline std::vector<std::string> tank_pin_reset() {
  std::vector<std::string> out{level(6, 0), level(23, 0)};
  for (int p : {5, 7, 24, 26, 27}) out.push_back(soft(p, 0));
  return out;
}
inline std::vector<std::string> ship_pin_reset() {
  std::vector<std::string> out;
  for (int p : {5, 6, 7, 10, 23, 24, 25, 26}) out.push_back(level(p, 0));
  out.push_back(soft(27, 0));
  return out;
}
inline std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace modeltest
