#include "control/devcontrol_common.h"

#include <cstdint>

#include "blackbox/blackbox.h"
#include "common/delay.h"
#include "common/settings.h"
#include "control/gpio_control.h"
#include "control/model_record.h"
#include "control/tank_common.h"
#include "modules/logger/mylog.h"

std::atomic<int> g_devcontrol_exit_count{0};
std::mutex g_exit_count_mutex;

namespace {
// steady_clock ticks; one word, so a plain atomic store per command.
std::atomic<std::chrono::steady_clock::rep> s_last_command{0};

// The watchdog repeats the stop on every idle tick: for a model that is not
// there, one error line each time filled the log with ten lines a second
// (2 MB an hour). The first is logged, then, at most once a minute (scaled
// by CAR_PAUSE_SCALE), how many followed.
constexpr int64_t c_not_found_report_ms = 60'000;
std::mutex s_not_found_mutex;
int s_not_found_type = -1;            // the type last reported; guarded by s_not_found_mutex
int64_t s_not_found_reported_ms = 0;  // monotonic
long s_not_found_since = 0;           // missed stops not logged since then

void stop_not_found(int device_type) {
  const int64_t now = monotonic_millis();
  const auto every = static_cast<int64_t>(c_not_found_report_ms * car_settings_get().pause_scale);
  std::lock_guard lock(s_not_found_mutex);
  if (device_type != s_not_found_type) {
    s_not_found_type = device_type;
    s_not_found_reported_ms = now;
    s_not_found_since = 0;
    my_zlog_error("Error: Device stop ID %d not found!", device_type);
    return;
  }
  ++s_not_found_since;
  if (now - s_not_found_reported_ms < every) return;
  my_zlog_error("Error: Device stop ID %d not found! %ld more times since the last report", device_type,
                s_not_found_since);
  s_not_found_reported_ms = now;
  s_not_found_since = 0;
}
}  // namespace

void device_command_noted() {
  s_last_command.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point device_last_command() {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(s_last_command.load(std::memory_order_relaxed)));
}

std::unique_lock<std::mutex> device_exit_count_reset() {
  std::unique_lock lock(g_exit_count_mutex);
  g_devcontrol_exit_count.store(0);
  return lock;
}

void watchdog_tick() {
  std::lock_guard lock(g_exit_count_mutex);
  const int count = g_devcontrol_exit_count.fetch_add(1) + 1;
  if (watchdog_stops_at(count)) {
    // The stop after commands ceased; the ones that follow every tick while
    // the vehicle stands are the same stop again.
    if (count == c_watchdog_stop_ticks) blackbox::record(blackbox::kind::watchdog, g_device_type.load(), count);
    device_stop(g_device_type.load());
    g_devcontrol_exit_count.store(c_watchdog_standing_count);
  }
}

void device_stop_for_good() {
  // Never unlocked: the process ends with it held.
  g_exit_count_mutex.lock();
  device_stop(g_device_type.load());
}

void device_walk_control(int device_type, device_valt_t* valt) {
  const model_record* model = active_model_of(device_type);
  if (model == nullptr) {
    my_zlog_error("Error: Device close  ID %d not found!", device_type);
    return;
  }
  model->drive(valt);
}

// Every model's stop path is its own rest, then the digital and the
// software-PWM outputs to rest; only the first differs between models.
void device_stop(int device_type) {
  const model_record* model = active_model_of(device_type);
  if (model == nullptr) {
    stop_not_found(device_type);
    return;
  }
  model->stop();
  pin_all_default();
  pwm_all_default();
}

void device_pin_command(int device_type, int pin, int value) {
  device_gpio_control(device_type, pin, value);
  tank_shot_stop_control(device_type, pin, value);
}

// The tasks a model's features start (the recoil, the turret limit) end
// here; a task never started is skipped, and a model without such a feature
// has none to end.
void device_end_close(int device_type) {
  const model_record* model = active_model_of(device_type);
  if (model == nullptr) {
    my_zlog_error("Error: Device close  ID %d not found!", device_type);
    return;
  }
  if (model->recoil != nullptr || model->turret != nullptr) tank_thread_close();
}
