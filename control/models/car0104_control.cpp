// Bulldozer 0104: travel on one channel, turns on the other with one fixed
// value per direction; two of its outputs are wired the other way round. No
// state.
#include "control/gpio_control.h"
#include "control/model_record.h"
#include "control/models/band.h"
#include "control/models/models.h"
#include "control/models/schemes.h"

namespace {

constexpr const model_face& c_face = *model_face_of("0104");
constexpr int travel = output_pin(c_face, "travel");
constexpr int turn = output_pin(c_face, "turn");

// Forward below neutral, backward above, each seven counts out from the
// shared bands and clamped at 55 / 95.
constexpr band_row c_car0104_flont[] = {{49, 75}, {60, 65}, {70, 63}};
constexpr band_row c_car0104_back[] = {{49, 75}, {60, 85}, {70, 87}};
static_assert(band_rows_rise(c_car0104_flont) && band_rows_rise(c_car0104_back));
constexpr band_slope c_car0104_flont_fall = {63, -1, 55};
constexpr band_slope c_car0104_back_rise = {87, +1, 95};

// The turn routines keep bands of their own, but the handler only ever hands
// them 85 (turn) or 0 (straight): a turn is all or nothing.
constexpr band_row c_car0104_lift[] = {{49, 75}, {60, 70}, {90, 68}};
constexpr band_row c_car0104_right[] = {{49, 75}, {60, 80}, {90, 82}};
static_assert(band_rows_rise(c_car0104_lift) && band_rows_rise(c_car0104_right));
constexpr uint8_t c_car0104_turn_arg = 85;

constexpr channel_route c_car0104_flont_route = {travel, c_car0104_flont, c_car0104_flont_fall};
constexpr channel_route c_car0104_back_route = {travel, c_car0104_back, c_car0104_back_rise};
constexpr channel_route c_car0104_lift_route = {turn, c_car0104_lift};
constexpr channel_route c_car0104_right_route = {turn, c_car0104_right};

void car0104_change(device_valt_t* valt) {
  const uint8_t v = valt->val;
  switch (valt->mode) {
    case 1:
      route_write(c_car0104_flont_route, v);
      break;
    case 2:
      route_write(c_car0104_back_route, v);
      break;
    case 3:
      route_write(c_car0104_lift_route, v != 0 ? c_car0104_turn_arg : 0);
      break;
    case 4:
      // Straightening goes through the left route: both give 75 at 0.
      if (v != 0) route_write(c_car0104_right_route, c_car0104_turn_arg);
      else route_write(c_car0104_lift_route, 0);
      break;
    default:
      break;
  }
}

void car0104_pin_value(int pin, int value) {
  // The bulldozer's outputs 24 and 26 are wired the other way round.
  if (pin == 24) {
    pin = 26;
  } else if (pin == 26) {
    pin = 24;
  }
  public_pin_value(pin, value);
}

}  // namespace

extern constinit const model_record c_model_car0104 = {
    .face = &c_face,
    .name = "car0104",
    .catalogue_number = 4,
    .catalogue_text = "使用推土机，使用型号%s",
    .stop = channels_neutral,
    .drive = car0104_change,
    .pin_value = car0104_pin_value,
};
