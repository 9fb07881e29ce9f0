// The model tables and the device bring-up. Everything that differs between
// vehicle models is reached through the five constant tables below, keyed by
// the device type code and each ended by a row whose code is -1. A lookup scans
// from the first row and takes the first row with the code.
#pragma once

#include <atomic>
#include <cstdint>

// Device type codes: 101..104 cars, 202..206 tanks, 301 ship, 401 pan-tilt
// head; 0 while no model is recognised.
// Written once by bring-up on the initial thread; read by every thread.
extern std::atomic<int> g_device_type;

// The control triple of a drive command: three 8-bit values. No model reads
// type; mode 1..4 picks the motion, val its size (0..255).
struct device_valt_t {
  uint8_t type;
  uint8_t mode;
  uint8_t val;
};

using device_op = void (*)();
using device_drive_op = void (*)(device_valt_t*);
using device_pin_op = void (*)(int pin, int value);
using device_pin8_op = void (*)(uint8_t pin, uint8_t value);

inline constexpr int c_device_pin_list = 20;  // each list ends with -1

struct device_config_t {
  int device_type;
  char name[20];
  int gpio_pins[c_device_pin_list];  // digital outputs, ended by -1
  int pwm_pins[c_device_pin_list];   // software-PWM pins, ended by -1
  device_op init;                    // sets up the hardware PWM channels
  device_op stop;                    // the model's outputs to rest
  int active_type;
};

struct devcontrol_config_t {
  int device_type;
  device_op stop;
  device_op pin_default;
  device_op pwm_default;
  device_op close;  // nullptr for models without one
};

struct device_didrive_control_config_t {
  int device_type;
  device_drive_op drive;
};

struct gpio_control_config_t {
  int device_type;
  device_pin_op pwm_value;
  device_pin_op pin_value;
  device_op start_task;  // nullptr for models without the angle-limit task
};

struct tank_common_config_t {
  int device_type;
  int recoil_ticks;  // 5 ms ticks
  int shot_gap_ms;
  int recoil_level;  // 0..255, 0 is rest
  device_pin8_op pin_command;
};

extern const device_config_t device_configs[];
extern const devcontrol_config_t devcontrol_configs[];
extern const device_didrive_control_config_t device_didrive_control_configs[];
extern const gpio_control_config_t gpio_configs[];
extern const tank_common_config_t tank_common_configs[];

// The codes for which the first pin command starts the angle-limit task.
inline constexpr int gpio_device_id[3] = {202, 203, 204};

// Row lookups: the first row with the code, or nullptr at the end row.
const device_config_t* find_device_config(int device_type);
const devcontrol_config_t* find_devcontrol_config(int device_type);
const device_didrive_control_config_t* find_drive_config(int device_type);
const gpio_control_config_t* find_gpio_config(int device_type);
const tank_common_config_t* find_tank_common_config(int device_type);

// Pin bookkeeping of the active model; written once by bring-up on the initial
// thread before any service thread exists, read-only afterwards.
extern int g_gpiowpi[40];
extern int g_gpiocount;
extern int g_gpioPwm[30];
extern int g_gpio_softpwmcount;

void device_init(int device_type);
bool get_array_length(const int* pins);  // whether the list is non-empty
void init_gpiowpi(const int* pins);
void init_gpiopwm(const int* pins);
void physics_pwm_init();
void pin_all_default();  // spares 16, 20, 22: the voltage alarm's outputs
void pwm_all_default();
