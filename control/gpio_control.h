// Direct pin and PWM commands: a (device type code, pin, value) command carried
// out through the model's record (its pin operation and software-PWM row,
// control/model_record.h). Called from the MQTT thread, the
// heartbeat thread (voltage alarm), the small car's drive code and the angle
// limit task. Only values 0 and 1 act.
#pragma once

#include <atomic>

#include "common/pthrpoll.h"

void device_gpio_control(int device_type, int pin, int value);
// The common digital pin operation: the pin driven high (1) or low (0) when
// it is one of the model's digital outputs. A model's own pin operation (the
// excavator's, the bulldozer's) ends here too.
void public_pin_value(int pin, int value);
// The software-PWM operation of a model without a row of its own: the shot
// speed's duty on every software-PWM pin.
void public_pwm_value(int pin, int value);
// Every software-PWM duty write (0..100) goes through here, the stop's too,
// so that the limit task knows whether a turret motor (pin 5 or 7) runs;
// turning one on wakes the task. Any thread.
void soft_pwm_write(int pin, int duty);

// The turret tanks' start_task: the angle-limit task on a one-worker pool.
// Runs at most once per process, on the thread of the first pin command.
void device_gpio_control_threadpoll_init();
// The limit loop: while turret motor pin 5 or 7 is on, reads the turret angle
// (one converter read a pass) and switches pin 5 off at the left limit, pin 7
// at the right one, through the pin command; never switches one on. Asleep
// while both are off. Ends only when device_gpio_control_threadpoll_close
// raises its stop flag.
void tank_angle_limit_function(void* arg);
// Ends the limit loop and releases its pool (the tanks' close operation);
// returns at once when the task was never started.
void device_gpio_control_threadpoll_close();

// The limit task's pool; nullptr until the task is started.
extern std::atomic<thread_pool_t*> g_pool_device_gpio_control_t;
