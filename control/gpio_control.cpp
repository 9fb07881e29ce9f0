#include "control/gpio_control.h"

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <new>

#include "common/delay.h"
#include "control/device_init.h"
#include "control/tank_angle.h"
#include "modules/logger/mylog.h"
#include "platform/gpio.h"
#include "common/server_settings.h"

std::atomic<thread_pool_t*> g_pool_device_gpio_control_t{nullptr};

namespace {

// The row of the code last seen. Readers on the hot path only load it; a
// first command, or one for another code, takes the mutex so that the lookup
// and the start of the angle-limit task happen once even when two threads
// send their first command at the same moment: the second waits and then
// finds the row cached.
std::atomic<const gpio_control_config_t*> s_gpio_row{nullptr};
std::mutex s_gpio_row_mutex;
// The limit task belongs to the process, not to a cached row: a command for
// another code must not start a second task and lose the first pool.
bool s_limit_task_started = false;  // guarded by s_gpio_row_mutex

// Raised by the tanks' close operation so that the endless limit loop ends
// and its pool can drain.
std::atomic<bool> s_limit_stop{false};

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

const gpio_control_config_t* gpio_row_for(int device_type) {
  const gpio_control_config_t* row = s_gpio_row.load(std::memory_order_acquire);
  if (row != nullptr && row->device_type == device_type) return row;
  std::lock_guard lock(s_gpio_row_mutex);
  row = s_gpio_row.load(std::memory_order_relaxed);
  if (row != nullptr && row->device_type == device_type) return row;  // the racing thread found it
  row = find_gpio_config(device_type);
  s_gpio_row.store(row, std::memory_order_release);
  if (row != nullptr && is_angle_task_type(device_type) && !s_limit_task_started) {
    s_limit_task_started = true;
    my_zlog_info("线程函数:%d\n", device_type);
    // start_task only queues the loop on its own worker and returns; the
    // worker's own commands find the row cached, so holding the lock here
    // cannot block it for long.
    if (row->start_task != nullptr) row->start_task();
  }
  return row;
}

// One row per software-PWM operation: the duty for the gun (pin 27) and for
// the other pins, on the range of 100 set up by bring-up.
struct soft_pwm_row {
  int gun_duty;
  int other_duty;
  const char* closing;
};

constexpr soft_pwm_row c_tank0202_pwm{30, 40, "tank0202 pwm"};
constexpr soft_pwm_row c_tank0203_pwm{38, 35, "tank0203 pwm"};
constexpr soft_pwm_row c_tank0204_pwm{38, 35, "tank0204 pwm"};
constexpr soft_pwm_row c_ship0301_pwm{50, 35, "ship0301 pwm"};

bool is_soft_pwm_pin(int pin) { return in_list(g_gpioPwm, g_gpio_softpwmcount, pin); }

void soft_pwm_off(int pin) {
  softPwmWrite(pin, 0);
  my_zlog_debug("pwm:%d,0", pin);
}

void model_pwm_value(const soft_pwm_row& row, int pin, int value) {
  if (!is_soft_pwm_pin(pin)) return;
  if (value == 1) {
    if (pin == 27) {
      softPwmWrite(pin, row.gun_duty);  // the gun: no line of its own
    } else {
      softPwmWrite(pin, row.other_duty);
      my_zlog_debug("pwm:%d", pin);
    }
  } else if (value == 0) {
    soft_pwm_off(pin);
  }
  my_zlog_debug("%s", row.closing);
}

// The shot speed comes from the settings server as a fraction of full duty.
// A value outside 0..1 (or not a number, whose conversion to int would be
// undefined) is held to the range instead of overdriving the output.
int shot_speed_duty() {
  const double speed = g_shot_speed_value;
  if (!(speed >= 0.0)) return 0;
  if (speed >= 1.0) return 100;
  return static_cast<int>(speed * 100);
}

// The excavator's combined commands: 253 and 254 are not pins but switch the
// three outputs 27, 26 and 24 together; pin 26 also drives 27.
struct pin_write {
  int pin;
  int value;
};

struct car0103_command_row {
  int pin;
  int value;
  pin_write writes[3];  // ended early by pin -1
};

constexpr car0103_command_row c_car0103_commands[] = {
    {26, 1, {{27, 1}, {26, 1}, {-1, 0}}},
    {26, 0, {{27, 0}, {26, 0}, {-1, 0}}},
    {253, 1, {{27, 0}, {26, 1}, {24, 1}}},
    {254, 1, {{27, 1}, {26, 0}, {24, 0}}},
    {253, 0, {{27, 0}, {26, 0}, {24, 0}}},
    {254, 0, {{27, 0}, {26, 0}, {24, 0}}},
};

}  // namespace

void device_gpio_control(int device_type, int pin, int value) {
  const gpio_control_config_t* row = gpio_row_for(device_type);
  if (row == nullptr) {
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

void car0103_pin_value(int pin, int value) {
  for (const car0103_command_row& row : c_car0103_commands) {
    if (row.pin != pin || row.value != value) continue;
    for (const pin_write& w : row.writes) {
      if (w.pin < 0) break;
      public_pin_value(w.pin, w.value);
    }
    return;
  }
  public_pin_value(pin, value);
}

void car0104_pin_value(int pin, int value) {
  // The bulldozer's outputs 24 and 26 are wired the other way round.
  if (pin == 24) {
    pin = 26;
  } else if (pin == 26) {
    pin = 24;
  }
  public_pin_value(pin, value);
}

void public_pwm_value(int pin, int value) {
  if (!is_soft_pwm_pin(pin)) return;
  if (value == 1) {
    const int duty = shot_speed_duty();
    softPwmWrite(pin, duty);
    my_zlog_debug("pwm:%d,%d", pin, duty);
  } else if (value == 0) {
    soft_pwm_off(pin);
  }
  my_zlog_debug("public pwm");
}

void tank0202_pwm_value(int pin, int value) { model_pwm_value(c_tank0202_pwm, pin, value); }
void tank0203_pwm_value(int pin, int value) { model_pwm_value(c_tank0203_pwm, pin, value); }
void tank0204_pwm_value(int pin, int value) { model_pwm_value(c_tank0204_pwm, pin, value); }
void ship0301_pwm_value(int pin, int value) { model_pwm_value(c_ship0301_pwm, pin, value); }

void device_gpio_control_threadpoll_init() {
  my_zlog_info("device_gpio_control_threadpoll_init start\n");
  thread_pool_t* pool = thread_pool_init(1, 1);
  if (pool == nullptr) return;  // commands still work, only the limit is missing
  g_pool_device_gpio_control_t.store(pool);
  int* arg = new (std::nothrow) int(0);
  if (thread_pool_add_task(pool, tank_angle_limit_function, arg) != 0) delete arg;
}

void tank_angle_limit_function(void* arg) {
  delete static_cast<int*>(arg);
  pthread_setname_np(pthread_self(), "angle-limit");
  std::printf("limit task started.\n");
  std::fflush(stdout);
  while (!s_limit_stop.load()) {
    // In a limit band the off command repeats back to back; each pass still
    // waits for one converter conversion, so this is no busy loop.
    switch (angle_limit()) {
      case 1:
        device_gpio_control(g_device_type.load(), 5, 0);
        my_zlog_debug("lift limit stop");
        break;
      case 2:
        device_gpio_control(g_device_type.load(), 7, 0);
        my_zlog_debug("right limit stop");
        break;
      default:
        delay_ms(5);
        my_zlog_debug("limit stop");
        break;
    }
  }
}

void device_gpio_control_threadpoll_close() {
  s_limit_stop.store(true);
  thread_pool_destroy(g_pool_device_gpio_control_t.exchange(nullptr));
}
