// Tank 0203, two-track mixing on the shared gearbox (c_gear_two_track_scheme):
// travel drives both tracks with the right channel mirrored; a turn idles one
// track while moving and spins in place while standing.
#include "control/models/models.h"
#include "control/models/schemes.h"

namespace {

// The moving flag two_track_change keeps: 1 after travel with a non-zero
// val. Drive handler (MQTT thread) only; stops leave it alone.
int tank0203_index = 0;

}  // namespace

void tank0203_change(device_valt_t* valt) { two_track_change(c_gear_two_track_scheme, tank0203_index, *valt); }

void tank0203_middle() { channels_neutral(); }

void tank0203_mode_right_flont(uint8_t a) { gear_track_right_flont(a); }

void tank0203_mode_right_back(uint8_t a) { gear_track_right_back(a); }

void tank0203_mode_lift_flont(uint8_t a) { gear_track_lift_flont(a); }

void tank0203_mode_lift_back(uint8_t a) { gear_track_lift_back(a); }
