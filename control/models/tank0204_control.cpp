// Tank 0204, two-track mixing on the shared gearbox (c_gear_two_track_scheme):
// travel drives both tracks with the right channel mirrored; a turn idles one
// track while moving and spins in place while standing.
// Its own copy of the
// moving flag (under the 0203's name), so the two models never share it.
#include "control/models/models.h"
#include "control/models/schemes.h"

namespace {

// The moving flag two_track_change keeps: 1 after travel with a non-zero
// val. Drive handler (MQTT thread) only; stops leave it alone.
int tank0203_index = 0;

}  // namespace

void tank0204_change(device_valt_t* valt) { two_track_change(c_gear_two_track_scheme, tank0203_index, *valt); }

void tank0204_stop() { channels_neutral(); }

void tank0204_mode_right_flont(uint8_t a) { gear_track_right_flont(a); }

void tank0204_mode_right_back(uint8_t a) { gear_track_right_back(a); }

void tank0204_mode_lift_flont(uint8_t a) { gear_track_lift_flont(a); }

void tank0204_mode_lift_back(uint8_t a) { gear_track_lift_back(a); }
