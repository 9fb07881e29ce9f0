#include "control/device_init.h"

#include "blackbox/blackbox.h"
#include "control/gpio_control.h"
#include "control/models/models.h"
#include "control/stop_plan.h"
#include "control/tank_common.h"
#include "modules/logger/mylog.h"
#include "platform/gpio.h"

std::atomic<int> g_device_type{0};

int g_gpiowpi[40];
int g_gpiocount = 0;
int g_gpioPwm[30];
int g_gpio_softpwmcount = 0;

// Pins 2 and 21 are in no list: they are the hardware PWM channels, set up by
// the row's init. 16, 20 and 22 (alarm outputs) are in every digital list.
#define CAR_PINS {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1}
#define TANK_PINS {6, 16, 20, 22, 23, -1}
#define TANK_PWM_PINS {5, 7, 24, 26, 27, -1}
#define SHIP_PINS {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, -1}
#define NO_PINS {-1}

const device_config_t device_configs[] = {
    {101, "car0101", CAR_PINS, NO_PINS, physics_pwm_init, car0101_middle_pwm, 101},
    {102, "car0102", CAR_PINS, NO_PINS, physics_pwm_init, car0102_speed_stop, 102},
    {103, "car0103", CAR_PINS, NO_PINS, physics_pwm_init, car0103_middle, 103},
    {104, "car0104", CAR_PINS, NO_PINS, physics_pwm_init, car0104_stop, 104},
    {202, "tank0202", TANK_PINS, TANK_PWM_PINS, physics_pwm_init, tank0202_middle, 202},
    {203, "tank0203", TANK_PINS, TANK_PWM_PINS, physics_pwm_init, tank0203_middle, 203},
    {204, "tank0204", TANK_PINS, TANK_PWM_PINS, physics_pwm_init, tank0204_stop, 204},
    {206, "tank0206", TANK_PINS, TANK_PWM_PINS, physics_pwm_init, tank0206_middle, 206},
    {301, "ship0301", SHIP_PINS, {27, -1}, physics_pwm_init, ship0301_stop, 301},
    {401, "ptz0401", SHIP_PINS, {27, -1}, pwm_PTZ_hz, PTZ_pwm_init, 401},
    {-1, "", NO_PINS, NO_PINS, nullptr, nullptr, 0},
};

#undef CAR_PINS
#undef TANK_PINS
#undef TANK_PWM_PINS
#undef SHIP_PINS
#undef NO_PINS

const devcontrol_config_t devcontrol_configs[] = {
    {101, car0101_middle_pwm, pin_all_default, pwm_all_default, nullptr},
    {102, car0102_speed_stop, pin_all_default, pwm_all_default, nullptr},
    {103, car0103_middle, pin_all_default, pwm_all_default, nullptr},
    {104, car0104_stop, pin_all_default, pwm_all_default, nullptr},
    {202, tank0202_middle, pin_all_default, pwm_all_default, tank_thread_close},
    {203, tank0203_middle, pin_all_default, pwm_all_default, tank_thread_close},
    {204, tank0204_stop, pin_all_default, pwm_all_default, tank_thread_close},
    {206, tank0206_middle, pin_all_default, pwm_all_default, tank_thread_close},
    {301, ship0301_stop, pin_all_default, pwm_all_default, nullptr},
    {401, PTZ_pwm_init, pin_all_default, pwm_all_default, nullptr},
    {-1, nullptr, nullptr, nullptr, nullptr},
};

const device_didrive_control_config_t device_didrive_control_configs[] = {
    {101, car0101_control_change}, {102, car0102_speed_change}, {103, car0103_change},
    {104, car0104_change},         {202, tank0202_change},      {203, tank0203_change},
    {204, tank0204_change},        {206, tank0206_change},      {301, ship0301_change},
    {401, PTZ_pwm_change},         {-1, nullptr},
};

// The 206 tank shares the 203 tank's PWM operation.
const gpio_control_config_t gpio_configs[] = {
    {101, public_pwm_value, public_pin_value, nullptr},
    {102, public_pwm_value, public_pin_value, nullptr},
    {103, public_pwm_value, car0103_pin_value, nullptr},
    {104, public_pwm_value, car0104_pin_value, nullptr},
    {202, tank0202_pwm_value, public_pin_value, device_gpio_control_threadpoll_init},
    {203, tank0203_pwm_value, public_pin_value, device_gpio_control_threadpoll_init},
    {204, tank0204_pwm_value, public_pin_value, device_gpio_control_threadpoll_init},
    {206, tank0203_pwm_value, public_pin_value, nullptr},
    {301, ship0301_pwm_value, public_pin_value, nullptr},
    {401, public_pwm_value, public_pin_value, nullptr},
    {-1, nullptr, nullptr, nullptr},
};

const tank_common_config_t tank_common_configs[] = {
    {202, 15, 200, 80, tank_shot_back_stop},
    {203, 15, 200, 80, tank_shot_back_stop},
    {204, 15, 200, 80, tank_shot_back_stop},
    {-1, 0, 0, 0, nullptr},
};

namespace {
template <class Row>
const Row* find_row(const Row* table, int device_type) {
  for (const Row* row = table; row->device_type != -1; ++row) {
    if (row->device_type == device_type) return row;
  }
  return nullptr;
}
}  // namespace

const device_config_t* find_device_config(int t) { return find_row(device_configs, t); }
const devcontrol_config_t* find_devcontrol_config(int t) { return find_row(devcontrol_configs, t); }
const device_didrive_control_config_t* find_drive_config(int t) { return find_row(device_didrive_control_configs, t); }
const gpio_control_config_t* find_gpio_config(int t) { return find_row(gpio_configs, t); }
const tank_common_config_t* find_tank_common_config(int t) { return find_row(tank_common_configs, t); }

bool get_array_length(const int* pins) { return pins[0] != -1; }

namespace {
int copy_pins(const int* pins, int* out, int room) {
  int n = 0;
  while (n < room && pins[n] != -1) {
    out[n] = pins[n];
    ++n;
  }
  return n;
}
}  // namespace

void init_gpiowpi(const int* pins) {
  g_gpiocount = copy_pins(pins, g_gpiowpi, 40);
  for (int i = 0; i < g_gpiocount; ++i) {
    pinMode(g_gpiowpi[i], OUTPUT);
    digitalWrite(g_gpiowpi[i], LOW);
  }
}

void init_gpiopwm(const int* pins) {
  g_gpio_softpwmcount = copy_pins(pins, g_gpioPwm, 30);
  for (int i = 0; i < g_gpio_softpwmcount; ++i) softPwmCreate(g_gpioPwm[i], 0, 100);
}

void physics_pwm_init() {
  pinMode(21, PWM_OUTPUT);
  pinMode(2, PWM_OUTPUT);
  pwmSetClock(21, 480);
  pwmSetRange(21, 1000);
  pwmSetClock(2, 480);
  pwmSetRange(2, 1000);
}

void pin_all_default() {
  for (int i = 0; i < g_gpiocount; ++i) {
    const int pin = g_gpiowpi[i];
    if (pin == 16 || pin == 20 || pin == 22) continue;  // the alarm keeps its outputs
    output_digital_write(pin, LOW);
  }
}

void pwm_all_default() {
  for (int i = 0; i < g_gpio_softpwmcount; ++i) soft_pwm_write(g_gpioPwm[i], 0);
}

void device_init(int device_type) {
  const device_config_t* row = find_device_config(device_type);
  if (row == nullptr) {
    my_zlog_error("Error: Device ID %d not found!", device_type);
    return;
  }
  // Before the bring-up's writes, which the black box records after it.
  blackbox::record(blackbox::kind::model, row->active_type);
  if (get_array_length(row->gpio_pins)) init_gpiowpi(row->gpio_pins);
  if (get_array_length(row->pwm_pins)) init_gpiopwm(row->pwm_pins);
  row->init();
  row->stop();
  g_device_type.store(row->active_type);
  stop_plan_take(row->active_type);
  my_zlog_debug("%s initialized successfully!", row->name);
}
