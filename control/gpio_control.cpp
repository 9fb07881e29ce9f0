#include "control/gpio_control.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>

#include "blackbox/blackbox.h"
#include "common/delay.h"
#include "control/device_init.h"
#include "control/model_record.h"
#include "control/stop_plan.h"
#include "control/tank_angle.h"
#include "modules/logger/mylog.h"
#include "platform/gpio.h"
#include "common/server_settings.h"

std::atomic<thread_pool_t*> g_pool_device_gpio_control_t{nullptr};

namespace {

// The record of the code last seen. Readers on the hot path only load it; a
// first command, or one for another code, takes the mutex so that the lookup
// and the start of the angle-limit task happen once even when two threads
// send their first command at the same moment: the second waits and then
// finds the record cached.
std::atomic<const model_record*> s_gpio_model{nullptr};
std::mutex s_gpio_model_mutex;
// The limit task belongs to the process, not to a cached record: a command
// for another code must not start a second task and lose the first pool.
bool s_limit_task_started = false;  // guarded by s_gpio_model_mutex

// The turret motors, software-PWM pins 5 (turning left) and 7 (right): on or
// off as last written. A motor that is off cannot run into an end of its
// travel, so the limit task reads the converter only while one is on and
// sleeps otherwise; reading without end cost a standing tank 7 to 11 % of a
// core, and more in its log. Never destroyed: the limit task may still wait here while the
// process exits, and destroying a condition variable with a waiter blocks
// the exit.
struct turret_motors {
  std::mutex mutex;
  std::condition_variable wake;  // a motor went on, or the close
  bool left_on = false;          // pin 5
  bool right_on = false;         // pin 7
  bool stop = false;             // raised by the tanks' close operation
};
turret_motors& s_turret = *new turret_motors;

// The tanks' board (common/model_face.h).
constexpr int c_turret_left = output_pin(model_outputs::tank, "turret left");
constexpr int c_turret_right = output_pin(model_outputs::tank, "turret right");

bool* turret_flag(int pin) {
  if (pin == c_turret_left) return &s_turret.left_on;
  if (pin == c_turret_right) return &s_turret.right_on;
  return nullptr;
}

// What the limit task does in each band of angle_limit(): the motor it
// switches off there and the line it logs.
struct limit_band {
  int motor_pin;  // -1: none, inside the travel
  const char* line;
};
constexpr limit_band c_limit_bands[] = {
    {-1, "limit stop"},                   // 0: inside the travel
    {c_turret_left, "lift limit stop"},   // 1: left end
    {c_turret_right, "right limit stop"}, // 2: right end
};

bool turret_motor_on(int pin) {
  std::lock_guard lock(s_turret.mutex);
  return *turret_flag(pin);
}

bool in_list(const int* pins, int count, int pin) {
  for (int i = 0; i < count; ++i) {
    if (pins[i] == pin) return true;
  }
  return false;
}

const model_record* gpio_model_for(int device_type) {
  const model_record* model = s_gpio_model.load(std::memory_order_acquire);
  if (model != nullptr && model->face->device_type == device_type) return model;
  std::lock_guard lock(s_gpio_model_mutex);
  model = s_gpio_model.load(std::memory_order_relaxed);
  if (model != nullptr && model->face->device_type == device_type) return model;  // the racing thread found it
  model = find_model(device_type);
  s_gpio_model.store(model, std::memory_order_release);
  if (model != nullptr && model->start_task != nullptr && !s_limit_task_started) {
    s_limit_task_started = true;
    my_zlog_info("线程函数:%d\n", device_type);
    // start_task only queues the loop on its own worker and returns; the
    // worker's own commands find the record cached, so holding the lock
    // here cannot block it for long.
    model->start_task();
  }
  return model;
}

bool is_soft_pwm_pin(int pin) { return in_list(g_gpioPwm, g_gpio_softpwmcount, pin); }

void soft_pwm_off(int pin) {
  soft_pwm_write(pin, 0);
  my_zlog_debug("pwm:%d,0", pin);
}

// A model's own software-PWM row (the tanks', the ship's).
void model_pwm_value(const soft_pwm_row& row, int pin, int value) {
  if (!is_soft_pwm_pin(pin)) return;
  if (value == 1) {
    if (pin == c_gun_pin) {
      soft_pwm_write(pin, row.gun_duty);  // the gun: no line of its own
    } else {
      soft_pwm_write(pin, row.other_duty);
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

}  // namespace

void device_gpio_control(int device_type, int pin, int value) {
  const model_record* model = gpio_model_for(device_type);
  if (model == nullptr) {
    my_zlog_error("Error: Device gpio stop ID %d not found!", device_type);
    return;
  }
  model->pin_value(pin, value);
  if (model->soft_pwm != nullptr) {
    model_pwm_value(*model->soft_pwm, pin, value);
  } else {
    public_pwm_value(pin, value);
  }
}

void soft_pwm_write(int pin, int duty) {
  // Taking the stop plan down: noted, and the turret's note left as it is.
  if (stop_plan_noted(gpio_call::soft_pwm, pin, duty)) return;
  bool* on = turret_flag(pin);
  if (on == nullptr) {
    softPwmWrite(pin, duty);
    return;
  }
  // The write and its note together, so that the limit task never sees a
  // motor as off that runs.
  {
    std::lock_guard lock(s_turret.mutex);
    softPwmWrite(pin, duty);
    *on = duty != 0;
  }
  if (duty != 0) s_turret.wake.notify_one();
}

void public_pin_value(int pin, int value) {
  if (!in_list(g_gpiowpi, g_gpiocount, pin)) return;
  if (value != 0 && value != 1) return;
  digitalWrite(pin, value == 1 ? HIGH : LOW);
  my_zlog_debug("pin:%d,%d", pin, value);
}

void public_pwm_value(int pin, int value) {
  if (!is_soft_pwm_pin(pin)) return;
  if (value == 1) {
    const int duty = shot_speed_duty();
    soft_pwm_write(pin, duty);
    my_zlog_debug("pwm:%d,%d", pin, duty);
  } else if (value == 0) {
    soft_pwm_off(pin);
  }
  my_zlog_debug("public pwm");
}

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
  blackbox::thread_is("angle-limit");
  std::printf("limit task started.\n");
  std::fflush(stdout);
  int last_limit = -1;  // the band of the last pass; none before the first
  for (;;) {
    {
      std::unique_lock lock(s_turret.mutex);
      s_turret.wake.wait(lock, [] { return s_turret.left_on || s_turret.right_on || s_turret.stop; });
      if (s_turret.stop) break;
    }
    // One converter read per pass. Only a motor still running at its end is
    // switched off, so in a band the off command and its lines come once
    // per time a motor runs into it, not on every pass; a change of band is
    // logged once.
    const int limit = angle_limit();
    const limit_band& band = c_limit_bands[limit];
    bool switched_off = false;
    if (band.motor_pin < 0) {
      delay_ms(5);
    } else if (turret_motor_on(band.motor_pin)) {
      device_gpio_control(g_device_type.load(), band.motor_pin, 0);
      switched_off = true;
    }
    if (switched_off || limit != last_limit) my_zlog_debug("%s", band.line);
    last_limit = limit;
  }
}

void device_gpio_control_threadpoll_close() {
  {
    std::lock_guard lock(s_turret.mutex);
    s_turret.stop = true;
  }
  s_turret.wake.notify_all();
  thread_pool_destroy(g_pool_device_gpio_control_t.exchange(nullptr));
}
