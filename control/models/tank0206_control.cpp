// Water tank 0206, drive-and-turn channels like 0202 but with the turn senses
// the other way round, a smaller turn offset and shared sloped tails.
#include "control/models/band.h"
#include "control/models/models.h"
#include "platform/gpio.h"

namespace {

// 1 when the last travel command was backward with a non-zero val. Drive
// handler (MQTT thread) only; stops leave it alone.
int modecount_tank0206 = 0;

// One wide first band up to 100; the right track's 61..100 band sits one
// count closer to neutral than the left's, both forward and backward.
constexpr band_row c_tank0206_lift_flont[] = {{49, 75}, {60, 80}, {100, 80}};
constexpr band_row c_tank0206_right_flont[] = {{49, 75}, {60, 79}, {100, 79}};
constexpr band_row c_tank0206_lift_back[] = {{49, 75}, {60, 70}, {100, 70}};
constexpr band_row c_tank0206_right_back[] = {{49, 75}, {60, 70}, {100, 71}};

// The sum wraps in 8 bits: val 246..255 lands in the neutral band.
constexpr uint8_t c_tank0206_turn_offset = 10;

}  // namespace

void tank0206_change(device_valt_t* valt) {
  const uint8_t m = valt->mode;
  const uint8_t v = valt->val;
  if (m == 1) {
    tank0206_mode_right_flont(v);
    modecount_tank0206 = 0;
  } else if (m == 2) {
    tank0206_mode_right_back(v);
    modecount_tank0206 = 1;
  }
  if ((m == 1 || m == 2) && v == 0) modecount_tank0206 = 0;
  if (m == 3 || m == 4) {
    const uint8_t a = static_cast<uint8_t>(v + c_tank0206_turn_offset);
    const bool flont = (m == 3) == (modecount_tank0206 == 0);
    if (flont) tank0206_mode_lift_flont(a);
    else tank0206_mode_lift_back(a);
  }
}

void tank0206_middle() {
  pwmWrite(21, 75);
  pwmWrite(2, 75);
}

void tank0206_mode_right_flont(uint8_t a) {
  pwmWrite(2, band_walk(c_tank0206_right_flont, a, c_band_rise));
}

void tank0206_mode_right_back(uint8_t a) {
  pwmWrite(2, band_walk(c_tank0206_right_back, a, c_band_fall));
}

void tank0206_mode_lift_flont(uint8_t a) {
  pwmWrite(21, band_walk(c_tank0206_lift_flont, a, c_band_rise));
}

void tank0206_mode_lift_back(uint8_t a) {
  pwmWrite(21, band_walk(c_tank0206_lift_back, a, c_band_fall));
}
