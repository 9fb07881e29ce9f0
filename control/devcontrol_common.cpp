#include "control/devcontrol_common.h"

#include <cstdint>

#include "blackbox/blackbox.h"
#include "common/delay.h"
#include "common/settings.h"
#include "control/gpio_control.h"
#include "control/model_record.h"
#include "control/tank_common.h"
#include "control/warn.h"
#include "modules/logger/mylog.h"

namespace {

struct command_watchdog {
  std::mutex lock;
  std::atomic<int> count{0};  // written under lock
};
command_watchdog s_watchdog;

// steady_clock ticks; one word, so a plain atomic store per command.
std::atomic<std::chrono::steady_clock::rep> s_last_command{0};

// The watchdog repeats the stop on every idle tick: for a model that is not
// there, one error line each time filled the log with ten lines a second
// (2 MB an hour). The first is logged, then, at most once a minute (scaled
// by CAR_PAUSE_SCALE), how many followed.
constexpr int64_t c_not_found_report_ms = 60'000;
struct not_found_report {
  std::mutex lock;
  int type = -1;            // the type last reported; the members are guarded by lock
  int64_t reported_ms = 0;  // monotonic
  long since = 0;           // missed stops not logged since then
};
not_found_report s_not_found;

void stop_not_found(int device_type) {
  const int64_t now = monotonic_millis();
  const auto every = static_cast<int64_t>(c_not_found_report_ms * car_settings_get().pause_scale);
  not_found_report& r = s_not_found;
  std::lock_guard lock(r.lock);
  if (device_type != r.type) {
    r.type = device_type;
    r.reported_ms = now;
    r.since = 0;
    my_zlog_error("Error: Device stop ID %d not found!", device_type);
    return;
  }
  ++r.since;
  if (now - r.reported_ms < every) return;
  my_zlog_error("Error: Device stop ID %d not found! %ld more times since the last report", device_type, r.since);
  r.reported_ms = now;
  r.since = 0;
}
}  // namespace

void device_command_noted() {
  s_last_command.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point device_last_command() {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(s_last_command.load(std::memory_order_relaxed)));
}

int watchdog_count() { return s_watchdog.count.load(); }

std::mutex& watchdog_lock() { return s_watchdog.lock; }

void watchdog_count_set(int count) {
  std::lock_guard lock(s_watchdog.lock);
  s_watchdog.count.store(count);
}

std::unique_lock<std::mutex> device_exit_count_reset() {
  std::unique_lock lock(s_watchdog.lock);
  s_watchdog.count.store(0);
  return lock;
}

void watchdog_tick() {
  std::lock_guard lock(s_watchdog.lock);
  const int count = s_watchdog.count.fetch_add(1) + 1;
  if (watchdog_stops_at(count)) {
    // The stop after commands ceased; the ones that follow every tick while
    // the vehicle stands are the same stop again.
    if (count == c_watchdog_stop_ticks) blackbox::record(blackbox::kind::watchdog, active_device_type(), count);
    device_stop(active_device_type());
    s_watchdog.count.store(c_watchdog_standing_count);
  }
}

void device_stop_for_good() {
  // The tasks that write of their own accord end their writes first: one
  // waiting for the lock below would wait for good, and so would whatever
  // joins it on the way out.
  tank_task_writes_end();
  alarm_writes_end();
  // Never unlocked: the process ends with it held.
  s_watchdog.lock.lock();
  device_stop(active_device_type());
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
