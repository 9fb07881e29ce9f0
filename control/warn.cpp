#include "control/warn.h"

#include "common/model_face.h"
#include "control/device_init.h"
#include "control/gpio_control.h"
#include "control/task_writes.h"
#include "modules/logger/mylog.h"
#include "common/server_settings.h"

namespace {

// Every model's map has them (common/model_face.h).
constexpr int c_warn_pin = c_alarm_warning_pin;
constexpr int c_change_pin = c_alarm_change_pin;
constexpr int c_buzzer_pin = c_alarm_buzzer_pin;

// The heartbeat thread writes these of its own accord, so under the rule of
// every such writer (control/task_writes.h): each write with the watchdog's
// lock held, none once the stop for good has begun.
task_writes s_alarm_writes;

void alarm_output(int pin, int level) {
  s_alarm_writes.burst([&] { device_gpio_control(active_device_type(), pin, level); });
}

}  // namespace

void alarm_control(float voltage) {
  my_zlog_info("Mode 1: 执行代码A");
  alarm_control_open(voltage);
}

int alarm_control_open(float voltage) {
  // Widened, not rounded: a measured 10.7 is held as 10.6999998 and so lies
  // below a 10.7 threshold; the alarm errs towards warning.
  const double volts = voltage;
  const double warn = server_settings().warn_voltage;
  const double err = server_settings().err_voltage;
  if (volts >= warn) {
    alarm_highest(0);
    alarm_low(0);
  } else if (volts >= err && volts <= warn) {
    alarm_low(1);
    alarm_highest(0);
    my_zlog_warn("电压警告");
  } else if (volts < err) {
    alarm_highest(1);
    alarm_low(1);
    my_zlog_warn("换电警告");
  }
  return 0;
}

int alarm_highest(int state) {
  if (state == 1) {
    alarm_output(c_change_pin, 1);
    if (server_settings().enable_buzzer) alarm_output(c_buzzer_pin, 1);
  } else if (state == 0) {
    alarm_output(c_change_pin, 0);
    // Cleared whatever the permission, so the buzzer is never left sounding.
    alarm_output(c_buzzer_pin, 0);
  }
  return state;
}

int alarm_low(int state) {
  if (state == 0 || state == 1) alarm_output(c_warn_pin, state);
  return state;
}

void alarm_writes_end() { s_alarm_writes.end(); }
