// One constant record per vehicle model, in the model's own unit under
// control/models/, and the registry that lists them (control/models/registry).
// Everything that differs between models is read from the record: bring-up
// and stop here in control/, the catalogue and topics in identity/, the
// heartbeat's period and turret report in mqtt/ and app/. Its face (code,
// kind, title, turret report, outputs by function) lives a layer down, in
// common/model_face.h, where the bench console reads it too.
//
// The records never change; the registry is filled when the program is
// loaded (constant initialisation), so any thread may read it at any time.
#pragma once

#include <span>

#include "common/model_face.h"
#include "control/device_init.h"
#include "control/gpio_control.h"

// A model's own software-PWM operation (control/gpio_control): the on duty
// of the gun's pin and of its other software-PWM pins (0..100), and the debug
// line that closes every command on one of them. A model without one takes
// the shot speed from the settings server for every pin ("public pwm").
struct soft_pwm_row {
  int gun_duty;
  int other_duty;
  const char* closing;
};

// One write of the recoil drive (control/tank_common): value = base + q_sign
// * q, with q = (level - 70) / 10 in integer division.
struct recoil_write {
  int pin;  // -1: no write
  int base;
  int q_sign;
};

// A band of the recoil drive: every level up to and including `upper`
// (0..255) makes these writes, in order.
struct recoil_band {
  int upper;
  recoil_write writes[2];
};

// A tank's firing recoil: the recoil ticks (5 ms each) in which a qualifying
// fire drives, the gap (ms) a fire must keep from the previous pin-27 command
// to qualify, the level it drives with, and the drive's bands by level.
struct recoil_row {
  int recoil_ticks;
  int shot_gap_ms;
  int recoil_level;
  std::span<const recoil_band> drive;
};

// The heartbeat tick of every model that states none, and of a board whose
// model is not recognised (milliseconds).
inline constexpr int c_heartbeat_tick_ms = 100;

struct model_record {
  const model_face* face;  // code, device type, kind, outputs (common/)
  const char* name;        // "tank0203": the bring-up's log line
  // The catalogue (identity/): the model's number in the ID lookup and its
  // info line once found, "%s" taking the model code.
  int catalogue_number;
  const char* catalogue_text;
  device_op init;         // sets up the two hardware PWM channels
  device_op stop;         // the channels (and what else is the model's own) to rest
  device_drive_op drive;  // a drive command's triple
  // A pin command's digital part; the software-PWM part is the soft-PWM row's.
  device_pin_op pin_value = public_pin_value;
  const soft_pwm_row* soft_pwm = nullptr;  // nullptr: the shot speed's duty
  const recoil_row* recoil = nullptr;      // nullptr: no recoil on pin 27
  // Started by the first pin command (the turret's angle-limit task).
  device_op start_task = nullptr;
  device_op close = nullptr;  // at shutdown: ends the model's own tasks
  int heartbeat_tick_ms = c_heartbeat_tick_ms;
};

// Every model's record, in the registry's order.
std::span<const model_record* const> model_records();

// The record of a device type code, or nullptr (0 and unknown codes).
const model_record* find_model(int device_type);

// The heartbeat tick of a device type code: its record's, or the default.
int model_heartbeat_tick_ms(int device_type);
