/*
 * Passes output calls to the board library, then records writes and software-PWM creation in the
 * black box. The three ordinary writes first ask the stop plan; one noted there reaches neither
 * pin nor record. Pin modes and PWM frames go unrecorded.
 */
#include "control/outputs.h"

#include "blackbox/blackbox.h"
#include "control/stop_plan.h"

namespace {

blackbox::output_call recorded_call(gpio_call call) {
  switch (call) {
    case gpio_call::digital: return blackbox::output_call::digital;
    case gpio_call::pwm: return blackbox::output_call::pwm;
    case gpio_call::soft_pwm: return blackbox::output_call::soft_pwm;
  }
  return blackbox::output_call::digital;
}

// The black box keeps a level as 0 or 1, as the board takes it.
int recorded_value(gpio_call call, int value) { return call == gpio_call::digital ? (value != 0 ? 1 : 0) : value; }

}  // namespace

int out_board_setup() { return wiringPiSetup() == -1 ? -1 : 0; }

// The low level goes through out_digital, so it is recorded like any other write.
void out_digital_setup(int pin) {
  pinMode(pin, OUTPUT);
  out_digital(pin, LOW);
}

void out_pwm_mode(int pin) { pinMode(pin, PWM_OUTPUT); }

void out_pwm_frame(int pin, int divisor, int range) {
  pwmSetClock(pin, divisor);
  pwmSetRange(pin, static_cast<unsigned>(range));
}

// softPwmCreate returns 0 on success, and only then is the creation recorded.
void out_soft_setup(int pin, int initial, int range) {
  if (softPwmCreate(pin, initial, range) == 0) {
    blackbox::output(blackbox::output_call::soft_pwm_create, pin, initial, range);
  }
}

// A value of 5 reaches the board as 5 but is recorded as 1.
void out_digital(int pin, int value) {
  if (stop_plan_noted(gpio_call::digital, pin, value)) return;
  digitalWrite(pin, value);
  blackbox::output(blackbox::output_call::digital, pin, recorded_value(gpio_call::digital, value));
}

void out_pwm(int pin, int value) {
  if (stop_plan_noted(gpio_call::pwm, pin, value)) return;
  pwmWrite(pin, value);
  blackbox::output(blackbox::output_call::pwm, pin, value);
}

void out_soft(int pin, int duty) {
  if (stop_plan_noted(gpio_call::soft_pwm, pin, duty)) return;
  softPwmWrite(pin, duty);
  blackbox::output(blackbox::output_call::soft_pwm, pin, duty);
}

// Skips stop_plan_noted: the crash stop is writing out the plan's own entries, which must reach
// the pins.
void out_write_from_signal(gpio_call call, int pin, int value) {
  gpio_write_from_signal(call, pin, value);
  blackbox::output(recorded_call(call), pin, recorded_value(call, value));
}
