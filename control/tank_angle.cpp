#include "control/tank_angle.h"

#include <cmath>

#include "sensors/ads1115.h"

namespace {

// Whole degrees, inclusive at both ends; anything else is inside the travel.
struct angle_band {
  int low;
  int high;
  int limit;
};

constexpr angle_band c_angle_bands[] = {
    {160, 180, 1},  // left end of the turret's travel
    {181, 210, 2},  // right end
};

}  // namespace

double tank_angle_from_volts(float volts) {
  if (!(volts > 0.0f)) return 0.0;
  const float hundredths = volts * 360.0f / 5.0f * 100.0f;
  return std::round(static_cast<double>(hundredths)) / 100.0;
}

double tank_angle() { return tank_angle_from_volts(ads1115_read_channel(2)); }

int angle_limit_from_degrees(double degrees) {
  // Truncation, not rounding: 180.72 degrees still counts as the left limit.
  // Outside the int range the value is far from every band anyway.
  if (!(degrees > -1e9 && degrees < 1e9)) return 0;
  const int whole = static_cast<int>(degrees);
  for (const angle_band& band : c_angle_bands) {
    if (whole >= band.low && whole <= band.high) return band.limit;
  }
  return 0;
}

int angle_limit() { return angle_limit_from_degrees(tank_angle()); }
