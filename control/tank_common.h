// Firing recoil: a fire command (the row's fire pin, value 1) on a model whose
// record has a recoil row (the tanks 202, 203 and 204) jerks the tracks with the row's drive
// and then holds both channels at rest for the recoil window, timed in the
// 5 ms ticks of device_delay_count, which the tick thread (a service
// thread, started by app/) counts here.
//
// Threads: the pin commands arrive on the MQTT thread, which alone touches
// the shot state and the two times. The recoil task runs on a thread of its
// own, started by the first fire; a qualifying fire is handed to it under a
// mutex, so it applies each one's drive exactly once. Its writes are made
// under the watchdog's lock (control/task_writes.h).
#pragma once

#include <cstdint>

#include "control/model_record.h"

// Milliseconds on the monotonic clock (monotonic_millis, common/delay): when
// the latest pin command reached the recoil, and when the latest fire-pin
// command finished here. 0 at start: no command yet, as the clock counts from
// boot. The pin commands' thread only.
int64_t shot_time_start();
int64_t shot_time_end();
// 0 before the first fire-pin command, 1 after a fire, 2 after a release.
// The pin commands' thread only.
int shot_state();
// The recoil task runs (started by a fire, not yet closed).
bool recoil_task_running();

// 5 ms ticks since the last fire command, 0..5000 (25 s), held at 5000 once
// there; 0 at start. Counted up by the tick thread alone and reset by
// device_delay_count_reset: while the count is held the tick thread sleeps,
// and only a reset (or a set) wakes it. Read by the recoil task.
int device_delay_count();
// A fire command's reset to 0 (MQTT thread); a tick in progress does not
// undo it.
void device_delay_count_reset();
// Sets the count as a reset does, to any value of its range (tests).
void device_delay_count_set(int ticks);
// The tick thread: one tick every 5 ms while the count is below 5000;
// asleep while it is held there, until the next reset. Never ends.
void* thread_time_calculation(void* arg);

// Every pin command, after the pin command itself was carried out
// (device_pin_command): on to tank_shot_back_stop when device_type is the
// active model's and it has a recoil row, logged otherwise.
void tank_shot_stop_control(int device_type, int pin, int value);
void tank_shot_back_stop(uint8_t pin, uint8_t value);
// Level 0..255 (0 = rest) through the active model's recoil row, on
// the tank's hardware channels; values on the 1000-count frame, 75 being rest.
void tank_shot_back(uint8_t level);
// Part of the stop for good, before it takes the watchdog's lock: the
// recoil and the turret limit write no more (a burst in progress ends
// first). Never with that lock held.
void tank_task_writes_end();
// The tanks' close operation: ends both tasks (recoil, then angle limit) and
// waits for them; a task never started is skipped.
void tank_thread_close();
