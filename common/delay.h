// Pauses and the wall clock used by the whole system. Each pause is one
// nanosleep; a pause cut short by a signal simply ends early.
#pragma once

#include <cstdint>

void delay_ms(int ms);  // callers pass less than 1000
void delay_us(int us);  // callers pass less than 1,000,000
// Whole seconds, multiplied by CAR_PAUSE_SCALE: every caller's pause is one of
// the fixed pauses of a second or more (model pause, heartbeat start, ...).
void delay_s(int s);

// Milliseconds since the Unix epoch, or -1 when the time of day cannot be read.
int64_t get_current_time_millis();
