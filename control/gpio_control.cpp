#include "control/gpio_control.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "common/delay.h"
#include "control/device_init.h"
#include "control/model_record.h"
#include "control/outputs.h"
#include "control/stop_plan.h"
#include "control/tank_angle.h"
#include "control/task_writes.h"
#include "modules/logger/mylog.h"
#include "common/server_settings.h"

namespace {

// The angle-limit task belongs to the process: started by the first pin
// command of a model with a turret row, once, even when two threads send
// their first command at the same moment (the second waits for the start).
std::once_flag s_limit_task_once;

// The turret limit's state. The turret motors of the active model's turret
// row (on the tanks' board software-PWM pins 5, turning left, and 7, right):
// on or off as last written. A motor that is off cannot run into an end of
// its travel, so the limit task reads the converter only while one is on
// and sleeps otherwise; reading without end cost a standing tank 7 to 11 % of
// a core, and more in its log. Never destroyed: the limit task may still
// wait here while the process exits, and destroying a condition variable
// with a waiter blocks the exit.
struct turret_limit {
  std::mutex mutex;
  std::condition_variable wake;  // a motor went on, or the close
  bool left_on = false;          // the row's left_pin
  bool right_on = false;         // the row's right_pin
  bool stop = false;             // raised by the close (tank_thread_close)

  writer_task task;
};
turret_limit& s_turret = *new turret_limit;

const turret_row* active_turret() {
  const model_record* model = active_model();
  return model != nullptr ? model->turret : nullptr;
}

bool* turret_flag(int pin) {
  const turret_row* turret = active_turret();
  if (turret == nullptr) return nullptr;
  if (pin == turret->left_pin) return &s_turret.left_on;
  if (pin == turret->right_pin) return &s_turret.right_on;
  return nullptr;
}

// What the limit task does in each band of angle_limit(): the motor it
// switches off there (none inside the travel, the row's left motor at the
// left end, its right one at the right end) and the line it logs.
constexpr const char* c_limit_lines[] = {"limit stop", "lift limit stop", "right limit stop"};

int limit_motor(const turret_row& turret, int band) {
  return band == 1 ? turret.left_pin : band == 2 ? turret.right_pin : -1;
}

bool turret_motor_on(int pin) {
  std::lock_guard lock(s_turret.mutex);
  const bool* on = turret_flag(pin);
  return on != nullptr && *on;
}

bool in_list(std::span<const int> pins, int pin) {
  for (int p : pins) {
    if (p == pin) return true;
  }
  return false;
}

bool is_soft_pwm_pin(int pin) { return in_list(active_soft_pwm_pins(), pin); }

void soft_pwm_off(int pin) {
  soft_pwm_write(pin, 0);
  my_zlog_debug("pwm:%d,0", pin);
}

// A model's own software-PWM row (the tanks', the ship's).
void model_pwm_value(const soft_pwm_row& row, int pin, int value) {
  if (!is_soft_pwm_pin(pin)) return;
  if (value == 1) {
    if (pin == row.gun_pin) {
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
  const double speed = server_settings().shot_speed;
  if (!(speed >= 0.0)) return 0;
  if (speed >= 1.0) return 100;
  return static_cast<int>(speed * 100);
}

// The limit loop: while a turret motor is on, reads the turret angle (one
// converter read a pass) and switches the left motor off at the left limit,
// the right one at the right limit, through the pin command; never switches
// one on. Asleep while both are off. Ends when the close raises its stop
// flag.
void turret_limit_task() {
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
    const turret_row* turret = active_turret();
    const int motor = turret != nullptr ? limit_motor(*turret, limit) : -1;
    bool switched_off = false;
    if (motor < 0) {
      delay_ms(5);
    } else if (turret_motor_on(motor)) {
      switched_off = s_turret.task.burst([motor] { active_gpio_control(motor, 0); });
    }
    if (switched_off || limit != last_limit) my_zlog_debug("%s", c_limit_lines[limit]);
    last_limit = limit;
  }
}

void turret_limit_stop() {
  {
    std::lock_guard lock(s_turret.mutex);
    s_turret.stop = true;
  }
  s_turret.wake.notify_all();
}

// Started at most once per process (gpio_command's once flag); commands work
// without it, only the limit is missing then.
void turret_limit_start() {
  my_zlog_info("device_gpio_control_threadpoll_init start\n");
  s_turret.task.start("angle-limit", turret_limit_task, turret_limit_stop);
}

void gpio_command(const model_record& model, int pin, int value) {
  if (model.turret != nullptr) {
    std::call_once(s_limit_task_once, [&] {
      my_zlog_info("线程函数:%d\n", model.face->device_type);
      // Only starts the loop on its own thread and returns; the task's own
      // commands wait here no longer than that.
      turret_limit_start();
    });
  }
  model.pin_value(pin, value);
  if (model.soft_pwm != nullptr) {
    model_pwm_value(*model.soft_pwm, pin, value);
  } else {
    public_pwm_value(pin, value);
  }
}

}  // namespace

void device_gpio_control(int device_type, int pin, int value) {
  const model_record* model = active_model_of(device_type);
  if (model == nullptr) {
    my_zlog_error("Error: Device gpio stop ID %d not found!", device_type);
    return;
  }
  gpio_command(*model, pin, value);
}

void active_gpio_control(int pin, int value) {
  const model_record* model = active_model();
  if (model == nullptr) {
    my_zlog_error("Error: Device gpio stop ID %d not found!", active_device_type());
    return;
  }
  gpio_command(*model, pin, value);
}

void soft_pwm_write(int pin, int duty) {
  // Taking the stop plan down: the write is only noted, and the turret's
  // note is left as it is.
  bool* on = stop_plan_noting() ? nullptr : turret_flag(pin);
  if (on == nullptr) {
    out_soft(pin, duty);
    return;
  }
  // The write and its note together, so that the limit task never sees a
  // motor as off that runs.
  {
    std::lock_guard lock(s_turret.mutex);
    out_soft(pin, duty);
    *on = duty != 0;
  }
  if (duty != 0) s_turret.wake.notify_one();
}

void public_pin_value(int pin, int value) {
  if (!in_list(active_digital_pins(), pin)) return;
  if (value != 0 && value != 1) return;
  out_digital(pin, value == 1 ? HIGH : LOW);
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

bool turret_limit_running() {
  return s_turret.task.running();
}

void turret_limit_writes_end() { s_turret.task.end_writes(); }

void turret_limit_close() {
  s_turret.task.close();
}
