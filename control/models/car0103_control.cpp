// Excavator 0103: travel on the right motor, turns on the left one, the turn
// sense swapped after a backward travel command. Unlike the tanks of the same
// scheme it has no turn offset and no clamp. Its pin commands know two codes
// of their own that switch three outputs together.
#include "control/gpio_control.h"
#include "control/model_record.h"
#include "control/models/band.h"
#include "control/models/models.h"
#include "control/models/schemes.h"

namespace {

constexpr const model_face& c_face = *model_face_of("0103");
constexpr int right_motor = output_pin(c_face, "right motor");
constexpr int left_motor = output_pin(c_face, "left motor");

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
    .travel_flont = {right_motor, c_gear_up, c_car0103_right_rise},
    .travel_back = {right_motor, c_gear_down, c_car0103_right_fall},
    .turn_flont = {left_motor, c_car0103_lift_flont, c_car0103_lift_rise},
    .turn_back = {left_motor, c_car0103_lift_back, c_car0103_lift_fall},
    .turn_offset = 0,
    .left_flont_memory = 1,
};

void car0103_change(device_valt_t* valt) {
  drive_turn_change(c_car0103_scheme, modecount_car0103, *valt);
}

// The combined commands: 253 and 254 are not pins but switch the three
// outputs 27, 26 and 24 together; pin 26 also drives 27.
struct pin_write {
  int pin;
  int value;
};

struct car0103_command_row {
  int pin;
  int value;
  pin_write writes[3];  // ended early by pin -1
};

constexpr car0103_command_row c_car0103_commands[] = {
    {26, 1, {{27, 1}, {26, 1}, {-1, 0}}},
    {26, 0, {{27, 0}, {26, 0}, {-1, 0}}},
    {253, 1, {{27, 0}, {26, 1}, {24, 1}}},
    {254, 1, {{27, 1}, {26, 0}, {24, 0}}},
    {253, 0, {{27, 0}, {26, 0}, {24, 0}}},
    {254, 0, {{27, 0}, {26, 0}, {24, 0}}},
};

void car0103_pin_value(int pin, int value) {
  for (const car0103_command_row& row : c_car0103_commands) {
    if (row.pin != pin || row.value != value) continue;
    for (const pin_write& w : row.writes) {
      if (w.pin < 0) break;
      public_pin_value(w.pin, w.value);
    }
    return;
  }
  public_pin_value(pin, value);
}

}  // namespace

extern constinit const model_record c_model_car0103 = {
    .face = &c_face,
    .name = "car0103",
    .catalogue_number = 3,
    .catalogue_text = "使用挖掘机，型号%s",
    .stop = channels_neutral,
    .drive = car0103_change,
    .pin_value = car0103_pin_value,
};
