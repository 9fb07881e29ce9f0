#include "control/gpio_control.h"

#include <mutex>

#include "control/device_init.h"
#include "modules/logger/mylog.h"
#include "platform/gpio.h"
#include "services/http_request.h"

std::atomic<thread_pool_t*> g_pool_device_gpio_control_t{nullptr};

namespace {

// The row found by the first command; the first lookup (and with it the start
// of the angle-limit task) happens exactly once even when two threads send
// their first command at the same time.
std::once_flag s_gpio_once;
const gpio_control_config_t* s_gpio_row = nullptr;

bool in_list(const int* pins, int count, int pin) {
  for (int i = 0; i < count; ++i) {
    if (pins[i] == pin) return true;
  }
  return false;
}

bool is_angle_task_type(int device_type) {
  for (int t : gpio_device_id) {
    if (t == device_type) return true;
  }
  return false;
}

}  // namespace

void device_gpio_control(int device_type, int pin, int value) {
  std::call_once(s_gpio_once, [device_type] {
    s_gpio_row = find_gpio_config(device_type);
    if (s_gpio_row != nullptr && is_angle_task_type(device_type)) {
      my_zlog_info("线程函数:%d\n", device_type);
      if (s_gpio_row->start_task != nullptr) s_gpio_row->start_task();
    }
  });
  const gpio_control_config_t* row = s_gpio_row;
  if (row == nullptr || row->device_type != device_type) {
    my_zlog_error("Error: Device gpio stop ID %d not found!", device_type);
    return;
  }
  row->pin_value(pin, value);
  row->pwm_value(pin, value);
}

void public_pin_value(int pin, int value) {
  if (!in_list(g_gpiowpi, g_gpiocount, pin)) return;
  if (value != 0 && value != 1) return;
  digitalWrite(pin, value == 1 ? HIGH : LOW);
  my_zlog_debug("pin:%d,%d", pin, value);
}

void public_pwm_value(int pin, int value) {
  if (!in_list(g_gpioPwm, g_gpio_softpwmcount, pin)) return;
  if (value == 1) {
    const int duty = static_cast<int>(g_shot_speed_value * 100);
    softPwmWrite(pin, duty);
    my_zlog_debug("pwm:%d,%d", pin, duty);
  } else if (value == 0) {
    softPwmWrite(pin, 0);
    my_zlog_debug("pwm:%d,0", pin);
  }
  my_zlog_debug("public pwm");
}

// Placeholders until the model pin operations land.
void car0103_pin_value(int pin, int value) { public_pin_value(pin, value); }
void car0104_pin_value(int pin, int value) { public_pin_value(pin, value); }
void tank0202_pwm_value(int, int) {}
void tank0203_pwm_value(int, int) {}
void tank0204_pwm_value(int, int) {}
void ship0301_pwm_value(int, int) {}
void device_gpio_control_threadpoll_init() {}
void tank_angle_limit_function(void*) {}
