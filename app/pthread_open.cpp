#include "app/pthread_open.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "blackbox/blackbox.h"
#include "common/delay.h"
#include "common/privileged.h"
#include "common/process_run.h"
#include "common/signal_stack.h"
#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "control/model_record.h"
#include "control/tank_common.h"
#include "messages/mqtt_heartbeat.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_init.h"
#include "services/audioplay.h"
#include "services/browser_open.h"
#include "services/device_wifi_change.h"

pthread_t g_thread[c_thread_count];
void* g_args[c_thread_count];
std::atomic<int> g_webrtc_index{0};

namespace {

bool s_started[c_thread_count];
thread_entry s_entries[c_thread_count];  // written before each thread starts

// Thread names as top -H and /proc show them (at most 15 characters).
constexpr const char* c_thread_names[c_thread_count] = {"watchdog", "heartbeat", "browser",
                                                        "mqtt",     "tick",      "audio"};

// Every service thread runs its entry through here. An exception leaving one
// would end the process without a word; a service thread that is gone (the
// watchdog above all) leaves a vehicle nobody stops. So it is logged, the
// vehicle is put to rest for good and the process ends with status 1, for
// the service manager to start it again.
void* run_service_thread(void* slot_arg) {
  const auto slot = reinterpret_cast<intptr_t>(slot_arg);
  signal_stack_for_this_thread();
  blackbox::thread_is(c_thread_names[slot]);
  try {
    return s_entries[slot](g_args[slot]);
  } catch (...) {
    my_zlog_fatal("service thread %s ended by an exception; stopping", c_thread_names[slot]);
  }
  device_stop_for_good();
  blackbox::record(blackbox::kind::exit, 1, 0, 0, 0, "a service thread ended by an exception");
  my_log_close();
  std::_Exit(1);
}

}  // namespace

int thread_start_init(const thread_entry entries[c_thread_count]) {
  for (int slot = 0; slot < c_thread_count; ++slot) {
    s_entries[slot] = entries[slot];
    if (pthread_create(&g_thread[slot], nullptr, run_service_thread, reinterpret_cast<void*>(intptr_t{slot})) != 0) {
      my_zlog_error("创建线程 %d 失败", slot);
      return slot + 1;
    }
    s_started[slot] = true;
    pthread_setname_np(g_thread[slot], c_thread_names[slot]);
  }
  return 0;
}

void thread_end_close() {
  for (int slot = 0; slot < c_thread_count; ++slot) {
    if (s_started[slot]) pthread_join(g_thread[slot], nullptr);
  }
}

void* thread_exit_time(void*) {
  for (;;) {
    delay_ms(c_watchdog_tick_ms);
    blackbox::release_behind();
    watchdog_tick();
  }
  return nullptr;
}

void* thread_mqtt_beat(void*) {
  my_zlog_info("thread_mqtt_beat start");
  delay_s(5);
  g_webrtc_index.store(1);
  if (wifi_change_sendmqtt_init() != 0) {
    my_zlog_error("WIFI是否更改检查相关，不会到这一步，有问题会直接重启，可能会导致重启，不会因此造成程序停止");
  }
  for (;;) {
    delay_ms(active_heartbeat_tick_ms());
    heartbeat_tick();
  }
  return nullptr;
}

void* thread_open_browser(void*) {
  process_run(on_desktop({"pkill", "chromium"}));
  delay_s(3);
  int step = 0;
  for (;;) {
    if (g_webrtc_index.load() == 1 && !is_browser_running()) {
      my_zlog_info("open cam");
      const auto opened = std::chrono::steady_clock::now();
      opencamsh();
      // A browser that ends soon after its start waits for the display when
      // that is not up yet; one that crashed would crash as soon again: the
      // pause grows until one stays up a while.
      browser_reopen_wait(std::chrono::steady_clock::now() - opened, step);
      continue;
    }
    // Also after finding a browser already running: checking back to back
    // would start pgrep thousands of times a second.
    delay_ms(200);
  }
  return nullptr;
}

void* thread_play_mp3(void*) {
  audioplay_cycle();
  return nullptr;
}
