// The command watchdog's timing, written once. The watchdog itself lives
// beside the drive dispatch (control/devcontrol_common.h); the bench console,
// a program of its own that sees only what the vehicle does, reads the same
// numbers to tell a watchdog stop from any other write.
#pragma once

// The watchdog counts ticks of this length since the last accepted message.
inline constexpr int c_watchdog_tick_ms = 100;

// The tick whose count reaches this stops the vehicle: the fifth.
inline constexpr int c_watchdog_stop_ticks = 5;

// The count the watchdog leaves after a stop. Every later tick finds it past
// the limit and stops again (6, 7, back to 6), so while no message comes the
// count stays above the limit, and only then.
inline constexpr int c_watchdog_standing_count = c_watchdog_stop_ticks + 1;

// A message resets the count somewhere within a tick, so the stop comes
// between four and five whole ticks after it.
inline constexpr int c_watchdog_stop_min_ms = (c_watchdog_stop_ticks - 1) * c_watchdog_tick_ms;
inline constexpr int c_watchdog_stop_max_ms = c_watchdog_stop_ticks * c_watchdog_tick_ms;

// A count as a tick leaves it, before its stop: does this tick stop?
constexpr bool watchdog_stops_at(int count) { return count >= c_watchdog_stop_ticks; }

// A count read at any moment: is the vehicle held stopped? True from the
// first stop until the next message; the count is at the limit itself only
// within the stopping tick, before its stop is done.
constexpr bool watchdog_standing(int count) { return count > c_watchdog_stop_ticks; }

static_assert(c_watchdog_stop_min_ms == 400 && c_watchdog_stop_max_ms == 500,
              "the vehicle stops 400 to 500 ms after the last command");
