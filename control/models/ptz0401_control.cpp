// Placeholder until the motion logic lands: the stop handlers are real.
#include "control/models/models.h"
#include "platform/gpio.h"

void pwm_PTZ_hz() {
  pinMode(21, PWM_OUTPUT);
  pinMode(2, PWM_OUTPUT);
  pwmSetClock(21, 480);
  pwmSetRange(21, 1024);
  pwmSetClock(2, 480);
  pwmSetRange(2, 1024);
}

void PTZ_pwm_init() {
  pwmWrite(21, 59);
  pwmWrite(2, 59);
}

void PTZ_pwm_change(device_valt_t*) {
}

float calculate_pulse_width(int) {
  return 0;
}

int calculate_duty_cycle(float) {
  return 0;
}

void PTZ_pwm_up() {
}

void PTZ_pwm_down() {
}

void PTZ_pwm_right() {
}

void PTZ_pwm_left() {
}
