// Ship 0301, on the shared gearbox: travel on pin 2 (forward below neutral),
// turns on pin 21, the turn sense swapped after a backward travel command.
#include "control/models/band.h"
#include "control/models/models.h"
#include "control/models/schemes.h"
#include "platform/gpio.h"

namespace {

// 1 when the last travel command was backward with a non-zero val. Drive
// handler (MQTT thread) only; stops leave it alone.
int modecount_ship0301 = 0;

// The rudder starts 15 counts up the table. The sum wraps in 8 bits: val
// 241..255 lands in the neutral band.
constexpr uint8_t c_ship0301_turn_offset = 15;

// A left turn runs the forward routine after backward travel.
constexpr drive_turn_scheme c_ship0301_scheme = {
    .travel_flont = ship0301_mode_right_flont,
    .travel_back = ship0301_mode_right_back,
    .turn_flont = ship0301_mode_lift_flont,
    .turn_back = ship0301_mode_lift_back,
    .turn_offset = c_ship0301_turn_offset,
    .left_flont_memory = 1,
};

}  // namespace

void ship0301_change(device_valt_t* valt) {
  drive_turn_change(c_ship0301_scheme, modecount_ship0301, *valt);
}

void ship0301_stop() { channels_neutral(); }

void ship0301_mode_right_flont(uint8_t a) { pwmWrite(2, gear_down(a)); }

void ship0301_mode_right_back(uint8_t a) { pwmWrite(2, gear_up(a)); }

void ship0301_mode_lift_flont(uint8_t a) { pwmWrite(21, gear_up(a)); }

void ship0301_mode_lift_back(uint8_t a) { pwmWrite(21, gear_down(a)); }
