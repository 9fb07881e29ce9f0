// Tank 0202, drive-and-turn channels: travel on the right track, turns on the
// left one, the turn sense following the last travel direction. It reports
// its turret, limits its travel and fires with a recoil on its travel track
// alone; its heartbeat ticks faster than the others'.
#include "control/model_record.h"
#include "control/models/band.h"
#include "control/models/models.h"
#include "control/models/schemes.h"

namespace {

// The last travel direction, which the turn sense follows; MQTT thread only.
int modecount_tank0202 = 0;

constexpr const model_face& c_face = *model_face_of("0202");
constexpr int left_track = output_pin(c_face, "left track");
constexpr int right_track = output_pin(c_face, "right track");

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

// A left turn runs the forward routine after backward travel.
constexpr drive_turn_scheme c_tank0202_scheme = {
    .travel_flont = {right_track, c_tank0202_flont},
    .travel_back = {right_track, c_tank0202_right_back},
    .turn_flont = {left_track, c_tank0202_flont},
    .turn_back = {left_track, c_tank0202_lift_back},
    .turn_offset = c_tank0202_turn_offset,
    .left_flont_memory = 1,
};

void tank0202_change(device_valt_t* valt) {
  drive_turn_change(c_tank0202_scheme, modecount_tank0202, *valt);
}

// The gun at 30, the turret motors and lights at 40.
constexpr soft_pwm_row c_tank0202_soft_pwm = {output_pin(c_face, "gun"), 30, 40, "tank0202 pwm"};

// The recoil drives the travel track only: both tracks to rest at the lowest
// levels, above them the right track backwards, faster past 70.
constexpr recoil_band c_tank0202_recoil_drive[] = {
    {49, {{right_track, 75, 0}, {left_track, 75, 0}}},
    {60, {{right_track, 71, 0}, {-1, 0, 0}}},
    {70, {{right_track, 70, 0}, {-1, 0, 0}}},
    {255, {{right_track, 70, -1}, {-1, 0, 0}}},
};
constexpr recoil_row c_tank0202_recoil = {
    .fire_pin = output_pin(c_face, "gun"),
    .recoil_ticks = 15, .shot_gap_ms = 200, .recoil_level = 80, .drive = c_tank0202_recoil_drive};

constexpr turret_row c_tank0202_turret = turret_of(c_face);

}  // namespace

extern constinit const model_record c_model_tank0202 = {
    .face = &c_face,
    .name = "tank0202",
    .catalogue_number = 6,
    .catalogue_text = "使用型号%s",
    .stop = channels_neutral,
    .drive = tank0202_change,
    .soft_pwm = &c_tank0202_soft_pwm,
    .recoil = &c_tank0202_recoil,
    .turret = &c_tank0202_turret,
    // Its turret reports stream at 45 ms; the heartbeat, every 30 ticks,
    // follows at 1.35 s.
    .heartbeat_tick_ms = 45,
};

int tank0202_direction_memory() { return modecount_tank0202; }
