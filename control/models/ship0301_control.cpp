// Ship 0301: travel on pin 2 (forward below neutral), turns on pin 21, the
// turn sense swapped after a backward travel command.
#include "control/models/band.h"
#include "control/models/models.h"
#include "platform/gpio.h"

namespace {

// 1 when the last travel command was backward with a non-zero val. Drive
// handler (MQTT thread) only; stops leave it alone.
int modecount_ship0301 = 0;

constexpr band_row c_ship0301_up[] = {{49, 75}, {60, 79}, {70, 80}};
constexpr band_row c_ship0301_down[] = {{49, 75}, {60, 71}, {70, 70}};

// The rudder starts 15 counts up the table. The sum wraps in 8 bits: val
// 241..255 lands in the neutral band.
constexpr uint8_t c_ship0301_turn_offset = 15;

}  // namespace

void ship0301_change(device_valt_t* valt) {
  const uint8_t m = valt->mode;
  const uint8_t v = valt->val;
  if (m == 1) {
    ship0301_mode_right_flont(v);
    modecount_ship0301 = 0;
  } else if (m == 2) {
    ship0301_mode_right_back(v);
    modecount_ship0301 = 1;
  }
  if ((m == 1 || m == 2) && v == 0) modecount_ship0301 = 0;
  if (m == 3 || m == 4) {
    const uint8_t a = static_cast<uint8_t>(v + c_ship0301_turn_offset);
    const bool flont = (m == 3) == (modecount_ship0301 == 1);
    if (flont) ship0301_mode_lift_flont(a);
    else ship0301_mode_lift_back(a);
  }
}

void ship0301_stop() {
  pwmWrite(21, 75);
  pwmWrite(2, 75);
}

void ship0301_mode_right_flont(uint8_t a) { pwmWrite(2, band_walk(c_ship0301_down, a, c_band_fall)); }

void ship0301_mode_right_back(uint8_t a) { pwmWrite(2, band_walk(c_ship0301_up, a, c_band_rise)); }

void ship0301_mode_lift_flont(uint8_t a) { pwmWrite(21, band_walk(c_ship0301_up, a, c_band_rise)); }

void ship0301_mode_lift_back(uint8_t a) { pwmWrite(21, band_walk(c_ship0301_down, a, c_band_fall)); }
