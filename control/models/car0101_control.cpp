// Large car 0101: a servo-style speed controller on the throttle channel (75
// neutral, lower forward, higher reverse) and the steering servo. No state:
// every command acts on its own channel only.
#include <algorithm>

#include "control/model_record.h"
#include "control/models/band.h"
#include "control/models/models.h"
#include "control/outputs.h"

namespace {

constexpr const model_face& c_face = *model_face_of("0101");
constexpr int throttle = output_pin(c_face, "throttle");
constexpr int steering = output_pin(c_face, "steering");

// Throttle counts per val band; past 200 the throttle keeps its last value.
constexpr band_row c_car0101_flont[] = {
    {49, 75},  {55, 71},  {60, 70},  {65, 70},  {70, 70},  {75, 69},
    {90, 68},  {100, 68}, {110, 66}, {120, 65}, {130, 64}, {140, 62},
    {150, 60}, {160, 59}, {170, 58}, {180, 57}, {190, 56}, {200, 55},
};
constexpr band_row c_car0101_back[] = {
    {49, 75},  {55, 76},  {60, 77},  {65, 77},  {70, 78},  {75, 78},
    {90, 79},  {100, 80},
    {110, 80},  // the slower neighbour: an unmeasured band errs toward less reverse throttle
    {120, 81}, {130, 82}, {140, 83}, {150, 84}, {160, 85}, {170, 86},
    {180, 87}, {190, 88}, {200, 89},
};

// Steering angles in degrees per val band; left turns go above 90, right
// turns below; past 120 the wheels stay where they are.
constexpr band_row c_car_left_angle[] = {
    {44, 90},   {51, 110},  {57, 120},  {63, 130},  {69, 130},  {75, 140},
    {81, 145},  {93, 150},  {100, 160}, {107, 170}, {120, 180},
};
constexpr band_row c_car_right_angle[] = {
    {44, 90},  {51, 70},  {57, 66},  {63, 62},  {69, 55},  {75, 45},
    {81, 40},  {93, 30},  {100, 20}, {107, 10}, {120, 0},
};
static_assert(band_rows_rise(c_car0101_flont) && band_rows_rise(c_car0101_back));
static_assert(band_rows_rise(c_car_left_angle) && band_rows_rise(c_car_right_angle));

void car0101_middle_pwm() {
  out_pwm(throttle, 75);
  car_calculate_L_R(90);
}

void car0101_mode_3_left(uint8_t val) {
  const int angle = car_left_angle(val);
  if (angle != c_band_no_write) car_calculate_L_R(angle);
}

void car0101_mode_4_right(uint8_t val) {
  const int angle = car_right_angle(val);
  if (angle != c_band_no_write) car_calculate_L_R(angle);
}

constexpr channel_route c_car0101_flont_route = {throttle, c_car0101_flont};
constexpr channel_route c_car0101_back_route = {throttle, c_car0101_back};

void car0101_control_change(device_valt_t* valt) {
  switch (valt->mode) {
    case 1: route_write(c_car0101_flont_route, valt->val); break;
    case 2: route_write(c_car0101_back_route, valt->val); break;
    case 3: car0101_mode_3_left(valt->val); break;
    case 4: car0101_mode_4_right(valt->val); break;
    default: break;
  }
}

}  // namespace

int car_left_angle(uint8_t val) { return band_walk(c_car_left_angle, val); }
int car_right_angle(uint8_t val) { return band_walk(c_car_right_angle, val); }

// 0.5 ms at 0 degrees to 2.5 ms at 180 on the 20 ms frame of 1000 counts. The
// float steps are kept as the servo was calibrated with them: the truncation
// after single precision decides values such as 10 -> 30 and 62 -> 59.
void car_calculate_L_R(int angle) {
  angle = std::clamp(angle, 0, 180);
  const float pulse_ms = static_cast<float>(angle * 0.011111111111111112 + 0.5);
  out_pwm(steering, static_cast<int>(pulse_ms / 20.0f * 1000.0f));
}

extern constinit const model_record c_model_car0101 = {
    .face = &c_face,
    .name = "car0101",
    .catalogue_number = 1,
    .catalogue_text = "使用大车，型号%s",
    .stop = car0101_middle_pwm,
    .drive = car0101_control_change,
};
