// Excavator 0103: travel on pin 2, turns on pin 21, the turn sense swapped
// after a backward travel command. Unlike the tanks of the same scheme it has
// no turn offset and no clamp.
#include "control/models/band.h"
#include "control/models/models.h"
#include "platform/gpio.h"

namespace {

// 1 when the last travel command was backward with a non-zero val. Drive
// handler (MQTT thread) only; stops leave it alone on purpose, so a turn after
// the watchdog stop keeps the sense of the last travel.
int modecount_car0103 = 0;

// The left motor carries a trim of one count: its rows sit one further from
// neutral than the right ones. The tails run free (99 and 51 at a = 250..255).
constexpr band_row c_car0103_right_flont[] = {{49, 75}, {60, 79}, {70, 80}};
constexpr band_row c_car0103_right_back[] = {{49, 75}, {60, 71}, {70, 70}};
constexpr band_row c_car0103_lift_flont[] = {{49, 75}, {60, 80}, {70, 81}};
constexpr band_row c_car0103_lift_back[] = {{49, 75}, {60, 70}, {70, 69}};
constexpr band_slope c_car0103_right_rise = {80, +1, c_band_unlimited_high};
constexpr band_slope c_car0103_right_fall = {70, -1, c_band_unlimited_low};
constexpr band_slope c_car0103_lift_rise = {81, +1, c_band_unlimited_high};
constexpr band_slope c_car0103_lift_fall = {69, -1, c_band_unlimited_low};

}  // namespace

void car0103_change(device_valt_t* valt) {
  const uint8_t m = valt->mode;
  const uint8_t v = valt->val;
  if (m == 1) {
    mode_car0103_right_flont(v);
    modecount_car0103 = 0;
  } else if (m == 2) {
    mode_car0103_right_back(v);
    modecount_car0103 = 1;
  }
  if ((m == 1 || m == 2) && v == 0) modecount_car0103 = 0;
  if (m == 3) {
    if (modecount_car0103 == 0) mode_car0103_lift_back(v);
    else mode_car0103_lift_flont(v);
  } else if (m == 4) {
    if (modecount_car0103 == 0) mode_car0103_lift_flont(v);
    else mode_car0103_lift_back(v);
  }
}

void car0103_middle() {
  pwmWrite(21, 75);
  pwmWrite(2, 75);
}

void mode_car0103_right_flont(uint8_t a) {
  pwmWrite(2, band_walk(c_car0103_right_flont, a, c_car0103_right_rise));
}

void mode_car0103_right_back(uint8_t a) {
  pwmWrite(2, band_walk(c_car0103_right_back, a, c_car0103_right_fall));
}

void mode_car0103_lift_flont(uint8_t a) {
  pwmWrite(21, band_walk(c_car0103_lift_flont, a, c_car0103_lift_rise));
}

void mode_car0103_lift_back(uint8_t a) {
  pwmWrite(21, band_walk(c_car0103_lift_back, a, c_car0103_lift_fall));
}
