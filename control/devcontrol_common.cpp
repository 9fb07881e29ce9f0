#include "control/devcontrol_common.h"

#include "modules/logger/mylog.h"

std::atomic<int> g_devcontrol_exit_count{0};
std::mutex g_exit_count_mutex;

std::unique_lock<std::mutex> device_exit_count_reset() {
  std::unique_lock lock(g_exit_count_mutex);
  g_devcontrol_exit_count.store(0);
  return lock;
}

void watchdog_tick() {
  std::lock_guard lock(g_exit_count_mutex);
  if (watchdog_stops_at(g_devcontrol_exit_count.fetch_add(1) + 1)) {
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
  const device_didrive_control_config_t* row = find_drive_config(device_type);
  if (row == nullptr) {
    my_zlog_error("Error: Device close  ID %d not found!", device_type);
    return;
  }
  row->drive(valt);
}

void device_stop(int device_type) {
  const devcontrol_config_t* row = find_devcontrol_config(device_type);
  if (row == nullptr) {
    my_zlog_error("Error: Device stop ID %d not found!", device_type);
    return;
  }
  row->stop();
  row->pin_default();
  row->pwm_default();
}

void device_end_close(int device_type) {
  const devcontrol_config_t* row = find_devcontrol_config(device_type);
  if (row == nullptr) {
    my_zlog_error("Error: Device close  ID %d not found!", device_type);
    return;
  }
  if (row->close != nullptr) row->close();
}
