// Band tables of the vehicle models: a magnitude (0..255) or angle picks the
// first row whose upper bound it does not exceed. Each model keeps its own
// rows; this is the one walker they share, plus the sloped tail most tables
// end in ("80 + q, at most 95" and the like, with q = (a - 70) / 10).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "control/outputs.h"

// One band: every argument up to and including `upper` takes `value`.
struct band_row {
  int upper;
  int value;
};

// The value of an argument past the last row of a table without a tail: the
// channel keeps whatever it was last given.
inline constexpr int c_band_no_write = -1;

// The tail past the last row: base + dir * q, held at limit (dir +1 rises to
// at most limit, -1 falls to at least limit). dir 0 is no tail: past the last
// row the channel keeps its value.
struct band_slope {
  int base;
  int dir;
  int limit;
};
inline constexpr band_slope c_band_no_tail = {0, 0, 0};

// Wide enough that no argument 0..255 reaches it: the excavator's tails run
// free up to 99 and down to 51.
inline constexpr int c_band_unlimited_high = 1000;
inline constexpr int c_band_unlimited_low = -1000;

// The two tails shared by the ship, the two-track tanks and the 0206 tank.
inline constexpr band_slope c_band_rise = {80, +1, 95};
inline constexpr band_slope c_band_fall = {70, -1, 55};

// q counts whole tens above 70; the tails only start above 70 (or above 100),
// so the truncating division never sees a negative numerator.
constexpr int band_q(int a) { return (a - 70) / 10; }

constexpr int band_walk(std::span<const band_row> rows, int a, band_slope tail = c_band_no_tail) {
  for (const band_row& row : rows) {
    if (a <= row.upper) return row.value;
  }
  if (tail.dir == 0) return c_band_no_write;
  const int v = tail.base + tail.dir * band_q(a);
  return tail.dir > 0 ? std::min(v, tail.limit) : std::max(v, tail.limit);
}

// The gearbox most models share: the excavator's right motor, the ship and
// the two-track tanks 0203 and 0204. up() is the forward side of the frame,
// down() the backward one; a model with its own trim keeps its own rows.
inline constexpr band_row c_gear_up[] = {{49, 75}, {60, 79}, {70, 80}};
inline constexpr band_row c_gear_down[] = {{49, 75}, {60, 71}, {70, 70}};

// One channel write, skipped for a band that leaves the channel alone.
inline void band_write(int pin, int value) {
  if (value != c_band_no_write) out_pwm(pin, value);
}

// A drive routine that is only data: the channel, its bands and the tail past
// them. The models' schemes (control/models/schemes.h) take four of these.
struct channel_route {
  int pin;
  std::span<const band_row> rows;
  band_slope tail = c_band_no_tail;
};

inline void route_write(const channel_route& route, uint8_t a) {
  band_write(route.pin, band_walk(route.rows, a, route.tail));
}

// Upper bounds must rise row by row, or a later band could never be reached;
// every table checks this when it is compiled.
template <std::size_t N>
constexpr bool band_rows_rise(const band_row (&rows)[N]) {
  for (std::size_t i = 1; i < N; ++i) {
    if (rows[i].upper <= rows[i - 1].upper) return false;
  }
  return true;
}

static_assert(band_rows_rise(c_gear_up) && band_rows_rise(c_gear_down));

// The shared gearbox with the shared tails.
constexpr int gear_up(int a) { return band_walk(c_gear_up, a, c_band_rise); }
constexpr int gear_down(int a) { return band_walk(c_gear_down, a, c_band_fall); }
