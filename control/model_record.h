// One constant record per vehicle model, in the model's own unit under
// control/models/, the registry that lists them and the active model
// (control/models/registry). Everything that differs between models is read
// from the active model's record: bring-up, drive, stop, pin commands, turret
// limit and recoil here in control/, the heartbeat's period and turret report
// in mqtt/ and app/; the catalogue in identity/ reads every record. Its face
// (code, kind, title, turret report, outputs by function) lives a layer down,
// in common/model_face.h, where the bench console reads it too.
//
// The records never change; the registry is filled when the program is
// loaded (constant initialisation), so any thread may read it at any time.
#pragma once

#include <span>

#include "common/model_face.h"
#include "control/device_init.h"
#include "control/gpio_control.h"

// A model's own software-PWM operation (control/gpio_control): the gun's pin
// and its on duty, the on duty of its other software-PWM pins (0..100), and
// the debug line that closes every command on one of them. A model without
// one takes the shot speed from the settings server for every pin ("public
// pwm").
struct soft_pwm_row {
  int gun_pin;
  int gun_duty;
  int other_duty;
  const char* closing;
};

// A turret with an angle sensor and ends to its travel (control/gpio_control):
// the software-PWM pins of its two motors, which the limit task switches off
// at the left and at the right end.
struct turret_row {
  int left_pin;
  int right_pin;
};

// The turret of a board that names "turret left" and "turret right" outputs;
// a board without them does not build.
consteval turret_row turret_of(const model_face& face) {
  return {output_pin(face, "turret left"), output_pin(face, "turret right")};
}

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

// A firing recoil: the pin of the fire command, the recoil ticks (5 ms each)
// in which a qualifying fire drives, the gap (ms) a fire must keep from the
// previous fire-pin command to qualify, the level it drives with, and the
// drive's bands by level.
struct recoil_row {
  int fire_pin;
  int recoil_ticks;
  int shot_gap_ms;
  int recoil_level;
  std::span<const recoil_band> drive;
};

// The heartbeat tick of every model that states none, and of a board whose
// model is not recognised (milliseconds).
inline constexpr int c_heartbeat_tick_ms = 100;

// The frame of the two hardware PWM channels of nearly every model: 1000
// counts of 20 ms.
inline constexpr int c_pwm_frame_range = 1000;

// A model: its face, its behaviour (stop, drive, pin operation) and the
// features it has, each a row of data or absent. Whatever board a model is
// on, a feature it names works on it: the generic code reads every pin from
// the rows, none from a board.
struct model_record {
  const model_face* face;  // code, device type, kind, outputs (common/)
  const char* name;        // "tank0203": the bring-up's log line
  // The catalogue (identity/): the model's number in the ID lookup and its
  // info line once found, "%s" taking the model code.
  int catalogue_number;
  const char* catalogue_text;
  int pwm_range = c_pwm_frame_range;  // counts of the channels' 20 ms frame
  device_op stop;         // the channels (and what else is the model's own) to rest
  device_drive_op drive;  // a drive command's triple
  // A pin command's digital part; the software-PWM part is the soft-PWM row's.
  device_pin_op pin_value = public_pin_value;
  const soft_pwm_row* soft_pwm = nullptr;  // nullptr: the shot speed's duty
  const recoil_row* recoil = nullptr;      // nullptr: no recoil
  // The turret's angle limit, a task the first pin command starts; nullptr:
  // none. Its turret reports are the face's (reports_turret).
  const turret_row* turret = nullptr;
  int heartbeat_tick_ms = c_heartbeat_tick_ms;
};

// Every model's record, in the registry's order.
std::span<const model_record* const> model_records();

// The record of a device type code, or nullptr (0 and unknown codes): the
// bring-up's lookup. Everything after it asks for the active model.
const model_record* find_model(int device_type);

// The model the bring-up set up (device_init), or nullptr before one was.
// Set once on the initial thread before the service threads exist (the tests
// bring several up in turn); any thread reads it.
const model_record* active_model();
// Bring-up's own (device_init): makes the model the active one.
void active_model_set(const model_record* model);
// The active model when its code is device_type, else nullptr: the entry
// points that are handed a code check it against the model that is up.
const model_record* active_model_of(int device_type);

// The heartbeat tick of the active model, or the default without one.
int active_heartbeat_tick_ms();
