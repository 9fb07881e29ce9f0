// Pan-tilt camera head 0401: a pan servo and a tilt servo on the two channels,
// on a 1024-count 20 ms frame. Each command moves one servo a fixed step within
// its limits; the angles are held for the life of the process.
#include <algorithm>
#include <cstdio>

#include "control/model_record.h"
#include "control/models/models.h"
#include "control/outputs.h"

namespace {

constexpr const model_face& c_face = *model_face_of("0401");
constexpr int pan = output_pin(c_face, "pan");
constexpr int tilt = output_pin(c_face, "tilt");

// Servo degrees on the 0..270 scale of these servos.
const float Initial_value = 90.0f;  // rest position of both servos
// Drive handler (MQTT thread) only. The stop writes the rest position but
// keeps these, so the next step continues from where the head was.
int val_change = 90;   // pan
int val_up_down = 90;  // tilt

constexpr int c_ptz_step = 3;
constexpr int c_pan_min = 30;
constexpr int c_pan_max = 150;
constexpr int c_tilt_min = 70;
constexpr int c_tilt_max = 110;

// The limits clamp rather than refuse a step, so the angle leaves the 3-degree
// grid at an end (tilt 108 -> 110 -> 107) and the clamped value is still sent.
void ptz_write(int pin, int angle) {
  const int value = calculate_duty_cycle(calculate_pulse_width(angle));
  out_pwm(pin, value);
  std::printf("%d\n", value);
}

void PTZ_pwm_up() {
  val_up_down = std::min(val_up_down + c_ptz_step, c_tilt_max);
  ptz_write(tilt, val_up_down);
}

void PTZ_pwm_down() {
  val_up_down = std::max(val_up_down - c_ptz_step, c_tilt_min);
  ptz_write(tilt, val_up_down);
}

void PTZ_pwm_right() {
  val_change = std::min(val_change + c_ptz_step, c_pan_max);
  ptz_write(pan, val_change);
}

void PTZ_pwm_left() {
  val_change = std::max(val_change - c_ptz_step, c_pan_min);
  ptz_write(pan, val_change);
}

constexpr void (*c_ptz_modes[])() = {PTZ_pwm_up, PTZ_pwm_down, PTZ_pwm_right, PTZ_pwm_left};

// val only gates the command: the step size is fixed.
void PTZ_pwm_change(device_valt_t* valt) {
  if (valt->val == 0) return;
  if (valt->mode < 1 || valt->mode > 4) return;
  c_ptz_modes[valt->mode - 1]();
}

}  // namespace

// The stop: both servos to the rest position, tilt first.
void PTZ_pwm_init() {
  const int value = calculate_duty_cycle(calculate_pulse_width(static_cast<int>(Initial_value)));
  out_pwm(tilt, value);
  out_pwm(pan, value);
}

// 0.5 ms at 0 degrees to 2.5 ms at 270.
float calculate_pulse_width(int angle) {
  angle = std::clamp(angle, 0, 270);
  return static_cast<float>(angle * 0.007407407407407408 + 0.5);
}

// The float steps are kept as the servos were set up with them: truncation
// after single precision decides values such as 90 degrees -> 59.
int calculate_duty_cycle(float pulse_ms) { return static_cast<int>(pulse_ms / 20.0f * 1024.0f); }

extern constinit const model_record c_model_ptz0401 = {
    .face = &c_face,
    .name = "ptz0401",
    .catalogue_number = 11,
    .catalogue_text = "使用型号%s",
    // Its own frame: 1024 counts.
    .pwm_range = 1024,
    .stop = PTZ_pwm_init,
    .drive = PTZ_pwm_change,
};
