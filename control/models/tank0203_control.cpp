// Tank 0203, two-track mixing: travel drives both tracks with the right
// channel mirrored; a turn idles one track while moving and spins in place
// while standing.
#include "control/models/band.h"
#include "control/models/models.h"
#include "platform/gpio.h"

namespace {

// 1 when the last travel command had a non-zero val, even one too small to
// move the tracks. Drive handler (MQTT thread) only; stops leave it alone, so
// after a watchdog stop turns idle a track until a travel command with val 0.
int tank0203_index = 0;

// up(a): forward on the left track, backward on the mirrored right one;
// down(a) the other way round.
constexpr band_row c_tank0203_up[] = {{49, 75}, {60, 79}, {70, 80}};
constexpr band_row c_tank0203_down[] = {{49, 75}, {60, 71}, {70, 70}};

// A spin starts 30 counts up the table. The sum wraps in 8 bits: val 226..255
// lands in the neutral band on both tracks.
constexpr uint8_t c_tank0203_spin_offset = 30;

}  // namespace

void tank0203_change(device_valt_t* valt) {
  const uint8_t m = valt->mode;
  const uint8_t v = valt->val;
  if (m == 1) {
    tank0203_mode_lift_flont(v);
    tank0203_mode_right_flont(v);
  } else if (m == 2) {
    tank0203_mode_lift_back(v);
    tank0203_mode_right_back(v);
  }
  if (m == 1 || m == 2) tank0203_index = v != 0 ? 1 : 0;
  const uint8_t a = static_cast<uint8_t>(v + c_tank0203_spin_offset);
  if (m == 3) {
    if (tank0203_index == 1) {
      pwmWrite(21, 75);
    } else {
      tank0203_mode_lift_back(a);
      tank0203_mode_right_flont(a);
    }
  } else if (m == 4) {
    if (tank0203_index == 1) {
      pwmWrite(2, 75);
    } else {
      tank0203_mode_lift_flont(a);
      tank0203_mode_right_back(a);
    }
  }
}

void tank0203_middle() {
  pwmWrite(21, 75);
  pwmWrite(2, 75);
}

void tank0203_mode_right_flont(uint8_t a) { pwmWrite(2, band_walk(c_tank0203_down, a, c_band_fall)); }

void tank0203_mode_right_back(uint8_t a) { pwmWrite(2, band_walk(c_tank0203_up, a, c_band_rise)); }

void tank0203_mode_lift_flont(uint8_t a) { pwmWrite(21, band_walk(c_tank0203_up, a, c_band_rise)); }

void tank0203_mode_lift_back(uint8_t a) { pwmWrite(21, band_walk(c_tank0203_down, a, c_band_fall)); }
