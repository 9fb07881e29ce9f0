// Small car 0102: the motor stage takes a duty cycle on the throttle channel
// together with a direction level on a digital pin; steering is the same
// servo as on 0101. No state: every command acts on its own channel only.
#include "control/gpio_control.h"
#include "control/model_record.h"
#include "control/models/band.h"
#include "control/models/models.h"
#include "control/outputs.h"

namespace {

constexpr const model_face& c_face = *model_face_of("0102");
constexpr int throttle = output_pin(c_face, "throttle");
constexpr int direction = output_pin(c_face, "direction");
static_assert(output_pin(c_face, "steering") == output_pin(*model_face_of("0101"), "steering"),
              "the steering servo routine is the large car's");

// Forward runs with the direction high, so the channel is the inverse of the
// drive: 1000 holds the motor, 0 is full speed.
constexpr band_row c_car0102_flont[] = {
    {0, 0},     {49, 1000}, {60, 450},  {70, 400},  {90, 350},
    {110, 300}, {120, 250}, {130, 250}, {140, 200}, {150, 200},
    {160, 150}, {170, 100}, {180, 50},  {190, 50},  {200, 0},
};
// Reverse runs with the direction low, so the channel is the drive itself.
constexpr band_row c_car0102_back[] = {
    {0, 0},     {49, 0},    {60, 300},  {70, 300},  {90, 300},
    {110, 300}, {120, 325}, {130, 350}, {140, 375}, {150, 400},
    {160, 400}, {170, 425}, {180, 450}, {190, 475}, {200, 600},
};
static_assert(band_rows_rise(c_car0102_flont) && band_rows_rise(c_car0102_back));

// Through the pin command, so the write is checked against the model's pin
// list and logged like any other.
void car0102_direction(int level) { active_gpio_control(direction, level); }

void car0102_mode_2_back(uint8_t val) {
  car0102_direction(0);
  band_write(throttle, band_walk(c_car0102_back, val));
}

void car0102_mode_3_left(uint8_t val) {
  const int angle = car_left_angle(val);
  if (angle != c_band_no_write) car0102_calculate_L_R(angle);
}

void car0102_mode_4_right(uint8_t val) {
  const int angle = car_right_angle(val);
  if (angle != c_band_no_write) car0102_calculate_L_R(angle);
}

constexpr void (*c_car0102_modes[])(uint8_t) = {
    car0102_mode_1_flont, car0102_mode_2_back, car0102_mode_3_left, car0102_mode_4_right};

void car0102_speed_change(device_valt_t* valt) {
  if (valt->mode < 1 || valt->mode > 4) return;
  c_car0102_modes[valt->mode - 1](valt->val);
}

}  // namespace

// The direction pin is left to the general pin reset that follows every stop.
void car0102_speed_stop() {
  out_pwm(throttle, 0);
  car0102_calculate_L_R(90);
}

void car0102_mode_1_flont(uint8_t val) {
  car0102_direction(1);
  // With the direction high a 0 on the channel would be full speed; dropping
  // it again leaves both motor inputs low, which is the only true rest
  // forward has.
  if (val == 0) car0102_direction(0);
  band_write(throttle, band_walk(c_car0102_flont, val));
}

// The same servo part as on the large car.
void car0102_calculate_L_R(int angle) { car_calculate_L_R(angle); }

extern constinit const model_record c_model_car0102 = {
    .face = &c_face,
    .name = "car0102",
    .catalogue_number = 2,
    .catalogue_text = "使用小车，型号%s",
    .stop = car0102_speed_stop,
    .drive = car0102_speed_change,
};
