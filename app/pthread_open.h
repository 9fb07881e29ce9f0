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


inline constexpr int c_thread_count = 6;
using thread_entry = void* (*)(void*);

extern pthread_t g_thread[c_thread_count];
extern void* g_args[c_thread_count];  // all null

extern std::atomic<int> g_webrtc_index;  // heartbeat thread sets 1; watcher reads

// Starts one thread per entry in slot order. 0, or k + 1 when slot k failed
// (slots before k keep running, later ones are not started).
int thread_start_init(const thread_entry entries[c_thread_count]);
void thread_end_close();  // joins every started slot in order

void* thread_exit_time(void* arg);
void* thread_mqtt_beat(void* arg);
void* thread_open_browser(void* arg);
void* thread_play_mp3(void* arg);
