// Firing recoil: a fire command (the row's fire pin, value 1) on a model whose
// record has a recoil row (the tanks 202, 203 and 204) jerks the tracks with the row's drive
// and then holds both channels at rest for the recoil window, timed in the
// 5 ms ticks of g_device_delay_count, which the tick thread (a service
// thread, started by app/) counts here.
//
// Threads: the pin commands arrive on the MQTT thread, which alone touches
// the shot state and the two times. The recoil task runs on its own one-worker
// pool; a qualifying fire is handed to it under a mutex, so it applies each
// one's drive exactly once.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/pthrpoll.h"
#include "control/model_record.h"

// Milliseconds on the monotonic clock (monotonic_millis, common/delay): when
// the latest pin command reached the recoil, and when the latest fire-pin
// command finished here. 0 at start: no command yet, as the clock counts from
// boot. MQTT thread only.
extern int64_t shot_device_time_start;
extern int64_t shot_device_time_end;
// 0 before the first fire-pin command, 1 after a fire, 2 after a release.
// MQTT thread only.
extern int shot_count;
// The recoil task's pool; nullptr until the first fire in shot state 0.
extern std::atomic<thread_pool_t*> pool_tank_t;

// 5 ms ticks since the last fire command, 0..5000 (25 s), held at 5000 once
// there; 0 at start. Counted up by the tick thread alone and reset only
// through device_delay_count_reset, never by a plain store: while the count
// is held the tick thread sleeps, and only the reset wakes it. Read by the
// recoil task.
extern std::atomic<int> g_device_delay_count;
// A fire command's reset to 0 (MQTT thread); a tick in progress does not
// undo it.
void device_delay_count_reset();
// The tick thread: one tick every 5 ms while the count is below 5000;
// asleep while it is held there, until the next reset. Never ends.
void* thread_time_calculation(void* arg);

// Every pin command, after the pin command itself was carried out
// (device_pin_command): on to tank_shot_back_stop when device_type is the
// active model's and it has a recoil row, logged otherwise.
void tank_shot_stop_control(int device_type, int pin, int value);
void tank_shot_back_stop(uint8_t pin, uint8_t value);
void tank_shot_pthrpoll_task_init();
// Looks at the tick count twice per tick while the rest window may be open
// and sleeps from its end until the next fire: holds the channels at
// rest in ticks 16..44 after the latest fire and drives a handed-over fire's
// recoil while the count is still within the recoil ticks. Ends only when
// tank_thread_close raises its stop flag.
void tank_shot_back_stop_task_function(void* arg);
// Level 0..255 (0 = rest) through the active model's recoil row, on
// the tank's hardware channels; values on the 1000-count frame, 75 being rest.
void tank_shot_back(uint8_t level);
// The tanks' close operation: ends both endless tasks (recoil, then angle
// limit) and releases their pools; a pool never created is skipped.
void tank_thread_close();
