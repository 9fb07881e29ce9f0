#include "app/service_table.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <utility>

#include "blackbox/blackbox.h"
#include "common/delay.h"
#include "common/privileged.h"
#include "common/process_run.h"
#include "common/service_thread.h"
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

namespace {

// Written by the heartbeat thread, read by the browser watcher.
std::atomic<bool> s_webrtc_ready{false};

// Every service thread's guard. An exception leaving one would end the
// process without a word; a service thread that is gone (the watchdog above
// all) leaves a vehicle nobody stops. So it is logged, the vehicle is put to
// rest for good and the process ends with status 1, for the service manager
// to start it again.
void service_thread_failed(const char* name) {
  my_zlog_fatal("service thread %s ended by an exception; stopping", name);
  device_stop_for_good();
  blackbox::record(blackbox::kind::exit, 1, 0, 0, 0, "a service thread ended by an exception");
  my_log_close();
  std::_Exit(1);
}

// The started rows' threads. Never destroyed: the process may end (a failed
// start, the signal thread) while they still run, and their owners would
// wait for them.
struct started_rows {
  service_thread threads[c_thread_count];
  int count = 0;
};
started_rows& s_started = *new started_rows;

constexpr bool is_black_box_name(const char* name) {
  for (const char* known : blackbox::thread_names) {
    if (std::string_view(known) == name) return true;
  }
  return false;
}

// In the order of their start.
constexpr service_row c_rows[c_thread_count] = {
    {"watchdog", thread_exit_time, nullptr},              // command watchdog, 100 ms tick
    {"heartbeat", thread_mqtt_beat, nullptr},             // heartbeat tick, Wi-Fi start-up check
    {"browser", thread_open_browser, nullptr},            // keeps the camera page open
    {"mqtt", thread_mqtt_reconnect, mqtt_reconnect_stop}, // MQTT connection loop (mqtt/mqtt_init)
    {"tick", thread_time_calculation, nullptr},           // 5 ms tick counter for the recoil
    {"audio", thread_play_mp3, nullptr},                  // audio player loop
};

constexpr bool every_name_known() {
  for (const service_row& row : c_rows) {
    if (!is_black_box_name(row.name)) return false;
  }
  return true;
}
static_assert(every_name_known(), "a service thread's records carry its own name, not \"other\"");

}  // namespace

int thread_start_init(const service_row* rows, int count) {
  if (rows == nullptr) rows = c_rows;
  for (int slot = 0; slot < count && slot < c_thread_count; ++slot) {
    const service_row& row = rows[slot];
    std::function<void()> stop;
    if (row.stop != nullptr) stop = row.stop;
    if (!s_started.threads[slot].start(row.name, [entry = row.entry] { entry(nullptr); }, std::move(stop),
                                       service_thread_failed)) {
      my_zlog_error("创建线程 %d 失败", slot);
      return slot + 1;
    }
    s_started.count = slot + 1;
  }
  return 0;
}

void thread_end_close() {
  for (int slot = 0; slot < s_started.count; ++slot) s_started.threads[slot].join();
}

void webrtc_ready_set(bool ready) { s_webrtc_ready.store(ready); }
bool webrtc_ready() { return s_webrtc_ready.load(); }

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
  webrtc_ready_set(true);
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
    if (webrtc_ready() && !is_browser_running()) {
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
