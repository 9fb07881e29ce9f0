// The two control schemes several models share. Each is written once here as
// a plain function; a model hands it its own state variable by reference and
// a constexpr row naming its four channel routes (control/models/band.h) and
// constants, so every model keeps its own state and tables while the logic is
// one copy.
// Like the drive handlers that call them, these run on the MQTT thread only,
// which alone touches the state they are given; the state needs no lock.
#pragma once

#include <cstdint>

#include "common/model_face.h"
#include "control/device_init.h"
#include "control/model_record.h"
#include "control/models/band.h"
#include "control/outputs.h"

// The 1.5 ms rest pulse on the 1000-count frame of channels 21 and 2.
inline constexpr int c_pwm_neutral = 75;

// The stop of every model on the 1000-count frame that has no servo of its
// own: both channels to rest, in the board's order.
inline void channels_neutral() {
  for (int pin : c_pwm_channels) out_pwm(pin, c_pwm_neutral);
}

// Drive-and-turn channels: travel (mode 1 forward, 2 backward) writes only
// the travel channel, a turn (mode 3 left, 4 right) writes only the other one;
// which is which is the model's map.
struct drive_turn_scheme {
  channel_route travel_flont;  // travel channel
  channel_route travel_back;   // travel channel
  channel_route turn_flont;    // turn channel
  channel_route turn_back;     // turn channel
  // Added to val before a turn, in 8 bits: past 255 the sum wraps round to
  // the neutral band, as the vehicles have always done.
  uint8_t turn_offset;
  // The direction memory under which a left turn runs turn_flont; a right
  // turn runs it under the other memory. The models differ in how their
  // rudder or track is wired, so the sense is theirs to state.
  int left_flont_memory;
};

// `memory` is the model's direction memory: 1 after a backward travel command
// with a non-zero val, 0 after any other travel command. Stops never reset it,
// so a turn after a watchdog stop keeps the sense of the last travel. A mode
// outside 1..4 writes nothing and leaves it alone.
inline void drive_turn_change(const drive_turn_scheme& s, int& memory, const device_valt_t& valt) {
  const uint8_t m = valt.mode;
  const uint8_t v = valt.val;
  if (m == 1) {
    route_write(s.travel_flont, v);
    memory = 0;
  } else if (m == 2) {
    route_write(s.travel_back, v);
    memory = 1;
  }
  // Backward with val 0 is no backward travel: the next turn takes the
  // forward sense.
  if ((m == 1 || m == 2) && v == 0) memory = 0;
  if (m == 3 || m == 4) {
    const uint8_t a = static_cast<uint8_t>(v + s.turn_offset);
    const bool flont = (m == 3) == (memory == s.left_flont_memory);
    route_write(flont ? s.turn_flont : s.turn_back, a);
  }
}

// The tanks' board (common/model_face.h): the left track on one channel, the
// right one on the other.
inline constexpr int c_tank_left_track = output_pin(model_outputs::tank, "left track");
inline constexpr int c_tank_right_track = output_pin(model_outputs::tank, "right track");

// Two-track mixing on the tanks' board: travel drives both tracks with the
// right one mirrored; a turn idles one track while moving and spins in place
// while standing. up(a) is what lift_flont and right_back give, down(a) what
// lift_back and right_flont give.
struct two_track_scheme {
  channel_route lift_flont;   // left track, up
  channel_route lift_back;    // left track, down
  channel_route right_flont;  // right track, down
  channel_route right_back;   // right track, up
  // Added to val before a spin, in 8 bits: past 255 the sum wraps round to
  // the neutral band on both tracks.
  uint8_t spin_offset;
};

// `moving` is the model's moving flag: 1 when the last travel command had a
// non-zero val, even one too small to move the tracks, 0 after val 0. Stops
// leave it alone, so after a watchdog stop turns idle a track (which the stop
// has already idled) until a travel command with val 0. A mode outside 1..4
// writes nothing and leaves it alone.
inline void two_track_change(const two_track_scheme& s, int& moving, const device_valt_t& valt) {
  const uint8_t m = valt.mode;
  const uint8_t v = valt.val;
  if (m == 1) {
    route_write(s.lift_flont, v);
    route_write(s.right_flont, v);
  } else if (m == 2) {
    route_write(s.lift_back, v);
    route_write(s.right_back, v);
  }
  if (m == 1 || m == 2) moving = v != 0 ? 1 : 0;
  const uint8_t a = static_cast<uint8_t>(v + s.spin_offset);
  if (m == 3) {
    // Standing, both channels get the same value, so the tracks turn in
    // opposite directions.
    if (moving == 1) {
      out_pwm(c_tank_left_track, c_pwm_neutral);
    } else {
      route_write(s.lift_back, a);
      route_write(s.right_flont, a);
    }
  } else if (m == 4) {
    if (moving == 1) {
      out_pwm(c_tank_right_track, c_pwm_neutral);
    } else {
      route_write(s.lift_flont, a);
      route_write(s.right_back, a);
    }
  }
}

// Two-track mixing on the shared gearbox, as the tanks 0203 and 0204 drive:
// the right track mirrored. Each tank keeps only its own moving flag. A spin
// starts 30 counts up the table. The sum wraps in 8 bits: val 226..255 lands
// in the neutral band on both tracks.
inline constexpr two_track_scheme c_gear_two_track_scheme = {
    .lift_flont = {c_tank_left_track, c_gear_up, c_band_rise},
    .lift_back = {c_tank_left_track, c_gear_down, c_band_fall},
    .right_flont = {c_tank_right_track, c_gear_down, c_band_fall},
    .right_back = {c_tank_right_track, c_gear_up, c_band_rise},
    .spin_offset = 30,
};

// The recoil drive of the gearbox tanks 0203 and 0204, which steer with both
// tracks: by level (control/tank_common). Past 70 the left track falls and
// the right one rises with the level.
inline constexpr recoil_band c_gear_recoil_drive[] = {
    {49, {{c_tank_right_track, 75, 0}, {c_tank_left_track, 75, 0}}},
    {60, {{c_tank_right_track, 79, 0}, {c_tank_left_track, 71, 0}}},
    {70, {{c_tank_right_track, 80, 0}, {c_tank_left_track, 70, 0}}},
    {255, {{c_tank_left_track, 70, -1}, {c_tank_right_track, 80, 1}}},
};
