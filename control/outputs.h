// The controller's outputs: every write to a pin and its set-up goes through
// these few calls, whatever makes it (a drive command, the watchdog's stop,
// the recoil, the turret limit, the lights, the gun, the voltage alarm, the
// bring-up). Behind them, in one place: the board's call (platform/gpio.h,
// the board's own library or the simulated board), the black box's output
// record, and the crash stop's plan, which notes a write instead of making it
// while the plan is taken (control/stop_plan.h). Nothing above this file
// calls the board's output calls; the software I2C bus of sensors/ is no
// output and keeps its own lines.
//
// The rule the watchdog needs: a write on behalf of a command or a stop is
// made with the watchdog's lock held (devcontrol_common.h), so that a command
// never interleaves with a stop and nothing drives after the stop for good.
// The bring-up writes before any other thread exists; the tasks that write of
// their own accord (the recoil, the turret limit) are ended by the models'
// close before the stop is made once more on the way out. Any thread may call.
#pragma once

#include "platform/gpio.h"

// The board itself, once per process before any other call: 0, or -1 when
// the board's library could not set it up.
int out_board_setup();

// Set-up. A digital output: output mode, driven low. A hardware PWM channel:
// the mode first (out_pwm_mode), then its frame (divisor and range). A
// software PWM: created with its duty and range.
void out_digital_setup(int pin);
void out_pwm_mode(int pin);
void out_pwm_frame(int pin, int divisor, int range);
void out_soft_setup(int pin, int initial, int range);

// The writes: a level (0 low, anything else high), a channel count (0 ..
// range), a software-PWM duty (0 .. its range).
void out_digital(int pin, int value);
void out_pwm(int pin, int value);
void out_soft(int pin, int duty);

// One write from a signal handler (the crash stop): recorded and made without
// a lock, an allocation or stdio (blackbox::output and gpio_write_from_signal
// are both async-signal-safe).
void out_write_from_signal(gpio_call call, int pin, int value);
