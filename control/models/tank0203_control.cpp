// Tank 0203, two-track mixing on the shared gearbox (c_gear_two_track_scheme):
// travel drives both tracks with the right one mirrored; a turn idles one
// track while moving and spins in place while standing. It reports its
// turret, limits its travel and fires with a recoil on both tracks.
#include "control/model_record.h"
#include "control/models/models.h"
#include "control/models/schemes.h"

namespace {

constexpr const model_face& c_face = *model_face_of("0203");
static_assert(c_face.outputs.data() == model_outputs::tank, "the gearbox routines drive the tanks' board");

// The moving flag two_track_change keeps: 1 after travel with a non-zero
// val. Drive handler (MQTT thread) only; stops leave it alone.
int tank0203_index = 0;

void tank0203_change(device_valt_t* valt) { two_track_change(c_gear_two_track_scheme, tank0203_index, *valt); }

// The gun at 38, the turret motors and lights at 35.
constexpr soft_pwm_row c_tank0203_soft_pwm = {output_pin(c_face, "gun"), 38, 35, "tank0203 pwm"};

constexpr recoil_row c_tank0203_recoil = {
    .fire_pin = output_pin(c_face, "gun"),
    .recoil_ticks = 15, .shot_gap_ms = 200, .recoil_level = 80, .drive = c_gear_recoil_drive};

constexpr turret_row c_tank0203_turret = turret_of(c_face);

}  // namespace

extern constinit const model_record c_model_tank0203 = {
    .face = &c_face,
    .name = "tank0203",
    .catalogue_number = 7,
    .catalogue_text = "使用M1A2坦克，型号%s",
    .stop = channels_neutral,
    .drive = tank0203_change,
    .soft_pwm = &c_tank0203_soft_pwm,
    .recoil = &c_tank0203_recoil,
    .turret = &c_tank0203_turret,
};
