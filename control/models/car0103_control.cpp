// Excavator 0103: travel on pin 2, turns on pin 21, the turn sense swapped
// after a backward travel command. Unlike the tanks of the same scheme it has
// no turn offset and no clamp.
#include "control/models/band.h"
#include "control/models/models.h"
#include "control/models/schemes.h"
#include "platform/gpio.h"

namespace {

// 1 when the last travel command was backward with a non-zero val. Drive
// handler (MQTT thread) only; stops leave it alone on purpose, so a turn after
// the watchdog stop keeps the sense of the last travel.
int modecount_car0103 = 0;

// The right motor runs on the shared gearbox; the left one carries a trim of
// one count: its rows sit one further from neutral. The tails run free (99
// and 51 at a = 250..255).
constexpr band_row c_car0103_lift_flont[] = {{49, 75}, {60, 80}, {70, 81}};
constexpr band_row c_car0103_lift_back[] = {{49, 75}, {60, 70}, {70, 69}};
static_assert(band_rows_rise(c_car0103_lift_flont) && band_rows_rise(c_car0103_lift_back));
constexpr band_slope c_car0103_right_rise = {80, +1, c_band_unlimited_high};
constexpr band_slope c_car0103_right_fall = {70, -1, c_band_unlimited_low};
constexpr band_slope c_car0103_lift_rise = {81, +1, c_band_unlimited_high};
constexpr band_slope c_car0103_lift_fall = {69, -1, c_band_unlimited_low};

// val reaches the turn routines unchanged; a left turn runs the forward
// routine after backward travel, as on the tank 0202.
constexpr drive_turn_scheme c_car0103_scheme = {
    .travel_flont = mode_car0103_right_flont,
    .travel_back = mode_car0103_right_back,
    .turn_flont = mode_car0103_lift_flont,
    .turn_back = mode_car0103_lift_back,
    .turn_offset = 0,
    .left_flont_memory = 1,
};

}  // namespace

void car0103_change(device_valt_t* valt) {
  drive_turn_change(c_car0103_scheme, modecount_car0103, *valt);
}

void car0103_middle() { channels_neutral(); }

void mode_car0103_right_flont(uint8_t a) {
  pwmWrite(2, band_walk(c_gear_up, a, c_car0103_right_rise));
}

void mode_car0103_right_back(uint8_t a) {
  pwmWrite(2, band_walk(c_gear_down, a, c_car0103_right_fall));
}

void mode_car0103_lift_flont(uint8_t a) {
  pwmWrite(21, band_walk(c_car0103_lift_flont, a, c_car0103_lift_rise));
}

void mode_car0103_lift_back(uint8_t a) {
  pwmWrite(21, band_walk(c_car0103_lift_back, a, c_car0103_lift_fall));
}
