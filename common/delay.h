// Pauses and the two clocks used by the whole system. Each pause is one
// nanosleep; a pause cut short by a signal simply ends early.
#pragma once

#include <cstdint>

void delay_ms(int ms);  // callers pass less than 1000
void delay_us(int us);  // callers pass less than 1,000,000
// Whole seconds, multiplied by CAR_PAUSE_SCALE: every caller's pause is one of
// the fixed pauses of a second or more (model pause, heartbeat start, ...).
void delay_s(int s);

// Milliseconds since the Unix epoch, or -1 when the time of day cannot be read.
// For time stamps people read, never for intervals: a board without a
// real-time clock steps it at time sync, by hours at a time.
int64_t get_current_time_millis();

// Milliseconds on CLOCK_MONOTONIC (since boot): for intervals. Setting the
// wall clock never moves it.
int64_t monotonic_millis();
