// The active model's stop as a list of pin writes, for the crash handler of
// app/shutdown.
//
// A signal handler may run none of the stop's own code: soft_pwm_write takes
// the turret lock, a lookup that fails logs, and the simulated board's calls
// take its lock and allocate. Any of those can be held or half done by the
// very code the signal interrupted. So once the model is known, its stop is
// run once without touching a pin, each write it would make noted in a fixed
// table (every write goes through control/outputs, which asks here first, so
// no write of a stop can miss the plan); the handler then writes that table
// through out_write_from_signal.
// A model's stop writes the same values every time (its rest), so the table
// stays true for the life of the process.
#pragma once

#include <vector>

#include "platform/gpio.h"

struct stop_write {
  gpio_call call;
  int pin;
  int value;
};

// Room for the largest stop (a car: two channels and nine digital pins).
inline constexpr int c_stop_plan_room = 32;

// Runs the model's whole stop (device_stop) on the calling thread with every
// write noted instead of made; the plan becomes those writes. A code that is
// not the active model's leaves the plan empty. device_init calls it once the model is up, on
// the initial thread before the service threads exist.
void stop_plan_take(int device_type);

// Writes the plan, in order. Async-signal-safe: it reads the plan's published
// count (an atomic) and calls only out_write_from_signal.
void stop_plan_write_from_signal();

// A copy of the plan, for tests.
std::vector<stop_write> stop_plan();

// For control/outputs: true when the write was noted in the plan (on the
// thread inside stop_plan_take), and the caller then does nothing else.
bool stop_plan_noted(gpio_call call, int pin, int value);
// Whether the calling thread is taking the plan down: a write's side note
// (the turret's motor flags) is then left as it is.
bool stop_plan_noting();
