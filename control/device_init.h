// The device bring-up and the pin bookkeeping of the active model. What a
// model is made of (its outputs, drive, stop and the rest) is its record,
// control/model_record.h.
#pragma once

#include <cstdint>
#include <span>

// The active device type code: 101..104 cars, 202..206 tanks, 301 ship, 401
// pan-tilt head; 0 while no model is recognised. It is the active model's
// (active_model, set once by bring-up on the initial thread), so it has no
// store of its own to drift from the model; any thread reads it.
int active_device_type();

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

// Pin bookkeeping of the active model: its digital and its software-PWM
// outputs, in the order they were set up. Written once by bring-up on the
// initial thread before any service thread exists, read-only afterwards.
std::span<const int> active_digital_pins();
std::span<const int> active_soft_pwm_pins();

// Brings up the model of a device type code from its record: the digital
// outputs, then the software-PWM ones, each kind in its map's order, then the
// channels (on the record's frame) and the model's rest (its stop); the model
// is then the active one (active_model). An unknown code logs and touches
// nothing.
void device_init(int device_type);
// Back to power-on: no active model, no pins. For a test that brings up one
// model after another; the controller brings one up once.
void device_init_forget();
bool get_array_length(const int* pins);  // whether the -1-ended list is non-empty
void init_gpiowpi(const int* pins);
void init_gpiopwm(const int* pins);
// The two hardware channels as PWM outputs, clock divisor 480 and the given
// range (counts of one 20 ms frame).
void pwm_channels_init(int range);
void pin_all_default();  // spares the voltage alarm's outputs (common/model_face.h)
void pwm_all_default();
