// Tank 0203, two-track mixing (two_track_change): travel drives both tracks
// with the right channel mirrored; a turn idles one track while moving and
// spins in place while standing.
#include "control/models/band.h"
#include "control/models/models.h"
#include "control/models/schemes.h"
#include "platform/gpio.h"

namespace {

// The moving flag two_track_change keeps: 1 after travel with a non-zero
// val. Drive handler (MQTT thread) only; stops leave it alone.
int tank0203_index = 0;

// up(a): forward on the left track, backward on the mirrored right one;
// down(a) the other way round.
constexpr band_row c_tank0203_up[] = {{49, 75}, {60, 79}, {70, 80}};
constexpr band_row c_tank0203_down[] = {{49, 75}, {60, 71}, {70, 70}};

// A spin starts 30 counts up the table. The sum wraps in 8 bits: val 226..255
// lands in the neutral band on both tracks.
constexpr uint8_t c_tank0203_spin_offset = 30;

constexpr two_track_scheme c_tank0203_scheme = {
    .lift_flont = tank0203_mode_lift_flont,
    .lift_back = tank0203_mode_lift_back,
    .right_flont = tank0203_mode_right_flont,
    .right_back = tank0203_mode_right_back,
    .spin_offset = c_tank0203_spin_offset,
};

}  // namespace

void tank0203_change(device_valt_t* valt) { two_track_change(c_tank0203_scheme, tank0203_index, *valt); }

void tank0203_middle() { channels_neutral(); }

void tank0203_mode_right_flont(uint8_t a) { pwmWrite(2, band_walk(c_tank0203_down, a, c_band_fall)); }

void tank0203_mode_right_back(uint8_t a) { pwmWrite(2, band_walk(c_tank0203_up, a, c_band_rise)); }

void tank0203_mode_lift_flont(uint8_t a) { pwmWrite(21, band_walk(c_tank0203_up, a, c_band_rise)); }

void tank0203_mode_lift_back(uint8_t a) { pwmWrite(21, band_walk(c_tank0203_down, a, c_band_fall)); }
