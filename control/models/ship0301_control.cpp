// Ship 0301, on the shared gearbox: travel on the propeller (forward below
// neutral), turns on the rudder, the turn sense swapped after a backward
// travel command.
#include "control/model_record.h"
#include "control/models/band.h"
#include "control/models/models.h"
#include "control/models/schemes.h"

namespace {

constexpr const model_face& c_face = *model_face_of("0301");
constexpr int propeller = output_pin(c_face, "propeller");
constexpr int rudder = output_pin(c_face, "rudder");

// 1 when the last travel command was backward with a non-zero val. Drive
// handler (MQTT thread) only; stops leave it alone.
int modecount_ship0301 = 0;

// The rudder starts 15 counts up the table. The sum wraps in 8 bits: val
// 241..255 lands in the neutral band.
constexpr uint8_t c_ship0301_turn_offset = 15;

// A left turn runs the forward routine after backward travel.
constexpr drive_turn_scheme c_ship0301_scheme = {
    .travel_flont = {propeller, c_gear_down, c_band_fall},
    .travel_back = {propeller, c_gear_up, c_band_rise},
    .turn_flont = {rudder, c_gear_up, c_band_rise},
    .turn_back = {rudder, c_gear_down, c_band_fall},
    .turn_offset = c_ship0301_turn_offset,
    .left_flont_memory = 1,
};

void ship0301_change(device_valt_t* valt) {
  drive_turn_change(c_ship0301_scheme, modecount_ship0301, *valt);
}

// Pin 27 is its only software-PWM output, on at duty 50.
constexpr soft_pwm_row c_ship0301_soft_pwm = {c_gun_pin, 50, 35, "ship0301 pwm"};

}  // namespace

extern constinit const model_record c_model_ship0301 = {
    .face = &c_face,
    .name = "ship0301",
    .catalogue_number = 10,
    .catalogue_text = "使用34号船，型号%s",
    .stop = channels_neutral,
    .drive = ship0301_change,
    .soft_pwm = &c_ship0301_soft_pwm,
};
