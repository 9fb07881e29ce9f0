// Water tank 0206, drive-and-turn channels like 0202 but with the turn senses
// the other way round, a smaller turn offset and shared sloped tails. No
// turret report, no turret limit and no recoil; its software-PWM outputs act
// as the 0203's.
#include "control/model_record.h"
#include "control/models/band.h"
#include "control/models/models.h"
#include "control/models/schemes.h"

namespace {

constexpr const model_face& c_face = *model_face_of("0206");
constexpr int left_track = output_pin(c_face, "left track");
constexpr int right_track = output_pin(c_face, "right track");

// 1 when the last travel command was backward with a non-zero val. Drive
// handler (MQTT thread) only; stops leave it alone.
int modecount_tank0206 = 0;

// One wide first band up to 100; the right track's 61..100 band sits one
// count closer to neutral than the left's, both forward and backward.
constexpr band_row c_tank0206_lift_flont[] = {{49, 75}, {60, 80}, {100, 80}};
constexpr band_row c_tank0206_right_flont[] = {{49, 75}, {60, 79}, {100, 79}};
constexpr band_row c_tank0206_lift_back[] = {{49, 75}, {60, 70}, {100, 70}};
constexpr band_row c_tank0206_right_back[] = {{49, 75}, {60, 70}, {100, 71}};
static_assert(band_rows_rise(c_tank0206_lift_flont) && band_rows_rise(c_tank0206_right_flont) &&
              band_rows_rise(c_tank0206_lift_back) && band_rows_rise(c_tank0206_right_back));

// The sum wraps in 8 bits: val 246..255 lands in the neutral band.
constexpr uint8_t c_tank0206_turn_offset = 10;

// The 0202's senses the other way round: a left turn runs the forward
// routine after forward travel.
constexpr drive_turn_scheme c_tank0206_scheme = {
    .travel_flont = {right_track, c_tank0206_right_flont, c_band_rise},
    .travel_back = {right_track, c_tank0206_right_back, c_band_fall},
    .turn_flont = {left_track, c_tank0206_lift_flont, c_band_rise},
    .turn_back = {left_track, c_tank0206_lift_back, c_band_fall},
    .turn_offset = c_tank0206_turn_offset,
    .left_flont_memory = 0,
};

void tank0206_change(device_valt_t* valt) {
  drive_turn_change(c_tank0206_scheme, modecount_tank0206, *valt);
}

// The 0203's software-PWM operation, its closing line too: the gun at 38,
// the turret motors and lights at 35.
constexpr soft_pwm_row c_tank0206_soft_pwm = {output_pin(c_face, "gun"), 38, 35, "tank0203 pwm"};

}  // namespace

extern constinit const model_record c_model_tank0206 = {
    .face = &c_face,
    .name = "tank0206",
    .catalogue_number = 9,
    .catalogue_text = "使用水坦克，型号%s",
    .stop = channels_neutral,
    .drive = tank0206_change,
    .soft_pwm = &c_tank0206_soft_pwm,
};
