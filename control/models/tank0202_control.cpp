// Tank 0202, drive-and-turn channels: travel on pin 2 (right track), turns on
// pin 21 (left track), the turn sense following the last travel direction.
#include "control/models/band.h"
#include "control/models/models.h"
#include "platform/gpio.h"

int g_modecount_tank0202 = 0;

namespace {

// Forward is the same on both tracks; the two backward tables were tuned per
// track and do not mirror the forward one. Past 200 the channel keeps its
// last value.
constexpr band_row c_tank0202_flont[] = {
    {49, 75},  {55, 78},  {60, 79},  {65, 80},  {70, 81},  {75, 82},
    {90, 83},  {100, 84}, {110, 85}, {120, 86}, {130, 87}, {140, 88},
    {150, 89}, {160, 90}, {170, 91}, {180, 92}, {190, 93}, {200, 94},
};
constexpr band_row c_tank0202_right_back[] = {
    {49, 75},  {55, 71},  {60, 70},  {65, 70},  {70, 70},  {75, 69},
    {90, 68},  {100, 68}, {110, 66}, {120, 65}, {130, 64}, {140, 62},
    {150, 60}, {160, 59}, {170, 58}, {180, 57}, {190, 56}, {200, 55},
};
constexpr band_row c_tank0202_lift_back[] = {
    {49, 75},  {55, 72},  {60, 71},  {65, 70},  {70, 69},  {75, 68},
    {90, 67},  {100, 66}, {110, 65}, {120, 64}, {130, 63}, {140, 62},
    {150, 61}, {160, 60}, {170, 59}, {180, 58}, {190, 57}, {200, 56},
};
static_assert(band_rows_rise(c_tank0202_flont) && band_rows_rise(c_tank0202_right_back) &&
              band_rows_rise(c_tank0202_lift_back));

// Turns start 15 counts up the table so that small vals already turn. The sum
// wraps in 8 bits: val 241..255 lands in the neutral band.
constexpr uint8_t c_tank0202_turn_offset = 15;

}  // namespace

void tank0202_change(device_valt_t* valt) {
  const uint8_t m = valt->mode;
  const uint8_t v = valt->val;
  if (m == 1) {
    mode_right_flont(v);
    g_modecount_tank0202 = 0;
  } else if (m == 2) {
    mode_right_back(v);
    g_modecount_tank0202 = 1;
  }
  if ((m == 1 || m == 2) && v == 0) g_modecount_tank0202 = 0;
  if (m == 3 || m == 4) {
    const uint8_t a = static_cast<uint8_t>(v + c_tank0202_turn_offset);
    const bool flont = (m == 3) == (g_modecount_tank0202 == 1);
    if (flont) mode_lift_flont(a);
    else mode_lift_back(a);
  }
}

void tank0202_middle() {
  pwmWrite(21, 75);
  pwmWrite(2, 75);
}

void mode_right_flont(uint8_t a) { band_write(2, band_walk(c_tank0202_flont, a)); }

void mode_right_back(uint8_t a) { band_write(2, band_walk(c_tank0202_right_back, a)); }

void mode_lift_flont(uint8_t a) { band_write(21, band_walk(c_tank0202_flont, a)); }

void mode_lift_back(uint8_t a) { band_write(21, band_walk(c_tank0202_lift_back, a)); }
