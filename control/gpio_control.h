// Direct pin and PWM commands: a (device type code, pin, value) command carried
// out through the active model's record (its pin operation and software-PWM
// row, control/model_record.h); a code that is not the active model's is
// logged and switches nothing. Called from the MQTT thread, the heartbeat
// thread (voltage alarm), the small car's drive code and the angle limit task.
// Only values 0 and 1 act. The first command of a model with a turret row
// starts its angle-limit task.
#pragma once

void device_gpio_control(int device_type, int pin, int value);
// The same for the active model, from the control layer's own callers (the
// alarm, the small car's direction, the limit task); without a model it logs
// as a command for code 0 would.
void active_gpio_control(int pin, int value);
// The common digital pin operation: the pin driven high (1) or low (0) when
// it is one of the model's digital outputs. A model's own pin operation (the
// excavator's, the bulldozer's) ends here too.
void public_pin_value(int pin, int value);
// The software-PWM operation of a model without a row of its own: the shot
// speed's duty on every software-PWM pin.
void public_pwm_value(int pin, int value);
// Every software-PWM duty write (0..100) goes through here, the stop's too,
// so that the limit task knows whether a motor of the active model's turret
// row runs; turning one on wakes the task. Any thread.
void soft_pwm_write(int pin, int duty);

// The angle-limit task, on a thread of its own, started at most once per
// process by the first pin command of a model with a turret row. While a
// turret motor is on it reads the turret angle (one converter read a pass)
// and switches the left motor off at the left limit, the right one at the
// right limit, through the pin command, under the watchdog's lock
// (control/task_writes.h); it never switches one on, and sleeps while both
// are off.
bool turret_limit_running();
// The way out, before the stop for good (tank_task_writes_end): the task
// writes no more. Never with the watchdog's lock held.
void turret_limit_writes_end();
// Ends the limit loop and waits for it (part of tank_thread_close); returns
// at once when the task was never started.
void turret_limit_close();
