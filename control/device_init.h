// The device bring-up and the pin bookkeeping of the active model. What a
// model is made of (its outputs, drive, stop and the rest) is its record,
// control/model_record.h.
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

// Pin bookkeeping of the active model; written once by bring-up on the initial
// thread before any service thread exists, read-only afterwards.
extern int g_gpiowpi[40];
extern int g_gpiocount;
extern int g_gpioPwm[30];
extern int g_gpio_softpwmcount;

// Brings up the model of a device type code from its record: the digital
// outputs, then the software-PWM ones, each kind in its map's order, then the
// channels (on the record's frame) and the model's rest (its stop); the model
// is then the active one (active_model). An unknown code logs and touches
// nothing.
void device_init(int device_type);
bool get_array_length(const int* pins);  // whether the -1-ended list is non-empty
void init_gpiowpi(const int* pins);
void init_gpiopwm(const int* pins);
// The two hardware channels as PWM outputs, clock divisor 480 and the given
// range (counts of one 20 ms frame).
void pwm_channels_init(int range);
void pin_all_default();  // spares the voltage alarm's outputs (common/model_face.h)
void pwm_all_default();
