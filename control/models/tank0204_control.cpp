// Tank 0204, two-track mixing on the shared gearbox (c_gear_two_track_scheme):
// travel drives both tracks with the right one mirrored; a turn idles one
// track while moving and spins in place while standing. Its own copy of the
// moving flag (under the 0203's name), so the two models never share it. It
// limits its turret's travel and fires with a recoil on both tracks, but
// sends no turret reports.
#include "control/model_record.h"
#include "control/models/models.h"
#include "control/models/schemes.h"

namespace {

constexpr const model_face& c_face = *model_face_of("0204");
static_assert(c_face.outputs.data() == model_outputs::tank, "the gearbox routines drive the tanks' board");

// The moving flag two_track_change keeps: 1 after travel with a non-zero
// val. Drive handler (MQTT thread) only; stops leave it alone.
int tank0203_index = 0;

void tank0204_change(device_valt_t* valt) { two_track_change(c_gear_two_track_scheme, tank0203_index, *valt); }

// The gun at 38, the turret motors and lights at 35.
constexpr soft_pwm_row c_tank0204_soft_pwm = {output_pin(c_face, "gun"), 38, 35, "tank0204 pwm"};

constexpr recoil_row c_tank0204_recoil = {
    .fire_pin = output_pin(c_face, "gun"),
    .recoil_ticks = 15, .shot_gap_ms = 200, .recoil_level = 80, .drive = c_gear_recoil_drive};

constexpr turret_row c_tank0204_turret = turret_of(c_face);

}  // namespace

extern constinit const model_record c_model_tank0204 = {
    .face = &c_face,
    .name = "tank0204",
    .catalogue_number = 8,
    .catalogue_text = "使用美卡隆坦克，型号%s",
    .stop = channels_neutral,
    .drive = tank0204_change,
    .soft_pwm = &c_tank0204_soft_pwm,
    .recoil = &c_tank0204_recoil,
    .turret = &c_tank0204_turret,
};
