// The dispatchers from model-independent requests to the active model
// (active_model, control/model_record.h). Each is handed the device type code
// of the request and acts only when it is the active model's; another code is
// logged as not found.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "common/watchdog_timing.h"
#include "control/device_init.h"

// The command watchdog's count: ticks of c_watchdog_tick_ms since the last
// accepted message. The tick that brings it to c_watchdog_stop_ticks stops
// the vehicle and leaves c_watchdog_standing_count, so watchdog_standing()
// of it tells that the watchdog holds the vehicle stopped
// (common/watchdog_timing.h). Written under watchdog_lock() (watchdog and
// dispatcher); read without it (the heartbeat: a stale count only shifts
// the alarm check by one heartbeat).
int watchdog_count();
// The watchdog's lock: held across each tick's count and the whole stop it
// may make, so whoever writes outputs under it never interleaves with a stop.
// A plain mutex, never unlocked again once device_stop_for_good took it.
std::mutex& watchdog_lock();
// Sets the count under the lock, for a test that starts from a given state
// (the watchdog standing, or counting); the controller only ticks and resets.
void watchdog_count_set(int count);

// One watchdog tick (its thread, every c_watchdog_tick_ms): counts, and at
// the limit stops the active model, holding the lock across the whole stop so
// that a command arriving meanwhile waits for it to finish.
void watchdog_tick();

// Resets the watchdog: every accepted message calls it (MQTT thread). Returns
// the watchdog's lock still held, for a drive or pin command to run under:
// such a command then never interleaves with a stop. Once the vehicle has
// been stopped on the way out (device_stop_for_good), this blocks until the
// process has ended, so no command drives again.
std::unique_lock<std::mutex> device_exit_count_reset();

// The stop on the way out: ends the writes of the tasks that write of their
// own accord (tank_task_writes_end, alarm_writes_end), takes the watchdog's lock and keeps it
// for the rest of the process, then puts the active model to rest. Neither the watchdog
// nor a command touches the outputs afterwards. Returns with the lock held;
// call it once, on the thread that then ends the process.
void device_stop_for_good();

// When the last drive or pin command arrived (MQTT thread notes it; any
// thread reads it): the fleet update installs only after a quiet minute.
// steady_clock's epoch until the first command.
void device_command_noted();
std::chrono::steady_clock::time_point device_last_command();

void device_walk_control(int device_type, device_valt_t* valt);  // MQTT thread
void device_stop(int device_type);       // watchdog thread, watchdog mutex held
// A pin command (MQTT thread): the pin operation of the model
// (device_gpio_control), then the model's recoil (tank_shot_stop_control),
// which logs a model without one.
void device_pin_command(int device_type, int pin, int value);
void device_end_close(int device_type);  // initial thread at shutdown
