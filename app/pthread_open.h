// The six service threads, their shared counters and flags.
//
// Slot  entry                    job
//   0   thread_exit_time         command watchdog, 100 ms tick
//   1   thread_mqtt_beat         heartbeat tick, Wi-Fi start-up check
//   2   thread_open_browser      keeps the camera page open
//   3   thread_mqtt_reconnect    MQTT connection loop (mqtt/mqtt_init)
//   4   thread_time_calculation  5 ms tick counter for the recoil
//   5   thread_play_mp3          audio player loop
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "control/tank_common.h"  // the tick thread's body and count, beside the recoil that reads them

inline constexpr int c_thread_count = 6;
using thread_entry = void* (*)(void*);

extern pthread_t g_thread[c_thread_count];
extern void* g_args[c_thread_count];  // all null

// 100 ms ticks since the last accepted message; above 5 means the watchdog
// holds the vehicle stopped. Written under g_exit_count_mutex (watchdog and
// dispatcher); the heartbeat reads it without the lock.
extern std::atomic<int> g_devcontrol_exit_count;
extern std::mutex g_exit_count_mutex;
extern int g_heartbeat_count;            // heartbeat thread only
extern std::atomic<int> g_mqtt_grc;      // connection thread writes; 0 = up
extern std::atomic<int> g_webrtc_index;  // heartbeat thread sets 1; watcher reads

// Starts one thread per entry in slot order. 0, or k + 1 when slot k failed
// (slots before k keep running, later ones are not started).
int thread_start_init(const thread_entry entries[c_thread_count]);
void thread_end_close();  // joins every started slot in order

// Resets the watchdog: every accepted message calls it (MQTT thread). Returns
// the watchdog's lock still held, for a drive or pin command to run under:
// such a command then never interleaves with a stop. Once the vehicle has
// been stopped on the way out (device_stop_for_good), this blocks until the
// process has ended, so no command drives again.
std::unique_lock<std::mutex> device_exit_count_reset();

// The stop on the way out: takes the watchdog's lock and keeps it for the rest
// of the process, then puts the active model to rest. Neither the watchdog
// nor a command touches the outputs afterwards. Returns with the lock held;
// call it once, on the thread that then ends the process.
void device_stop_for_good();

void* thread_exit_time(void* arg);
void* thread_mqtt_beat(void* arg);
void* thread_open_browser(void* arg);
void* thread_play_mp3(void* arg);
