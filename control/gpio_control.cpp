// Placeholder until the pin commands land.
#include "control/gpio_control.h"

std::atomic<thread_pool_t*> g_pool_device_gpio_control_t{nullptr};

void device_gpio_control(int, int, int) {}
void public_pin_value(int, int) {}
void car0103_pin_value(int, int) {}
void car0104_pin_value(int, int) {}
void public_pwm_value(int, int) {}
void tank0202_pwm_value(int, int) {}
void tank0203_pwm_value(int, int) {}
void tank0204_pwm_value(int, int) {}
void ship0301_pwm_value(int, int) {}
void device_gpio_control_threadpoll_init() {}
void tank_angle_limit_function(void*) {}
