// The six service threads of the controller, as one table (c_rows in
// service_table.cpp, with each thread's job): each row is a thread's name,
// the entry it runs and how it is asked to end. The name is the thread's
// for top -H and for its records in the black box alike, so it is one of
// blackbox::thread_names (the build checks it).
//
// Every thread starts through common/service_thread; an exception leaving a
// service thread stops the vehicle for good and ends the process.
#pragma once

using thread_entry = void* (*)(void*);

struct service_row {
  const char* name;
  thread_entry entry;  // called with nullptr
  // Asks the entry to return; nullptr for one that runs for the life of the
  // process (it ends with it).
  void (*stop)();
};

inline constexpr int c_thread_count = 6;

// Starts one thread per row in order: the controller's table (nullptr) or
// a test's, of at most c_thread_count rows. 0, or k + 1 when row k failed
// (rows before k keep running, later ones are not started). Once per process.
int thread_start_init(const service_row* rows = nullptr, int count = c_thread_count);
void thread_end_close();  // waits for every started row's thread, in order

// The camera page is wanted from the heartbeat thread's first pause on
// (5 s after the start); the browser watcher opens it only then.
void webrtc_ready_set(bool ready);
bool webrtc_ready();

void* thread_exit_time(void* arg);
void* thread_mqtt_beat(void* arg);
void* thread_open_browser(void* arg);
void* thread_play_mp3(void* arg);
