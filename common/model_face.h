// What every program knows of a vehicle model without running its code: its
// code, kind and title, whether it reports its turret, and its outputs by
// function (the output map). The model's record (control/model_record.h, one
// per model in control/models/) points at its face here and adds the code:
// drive, stop, pin and recoil rows, heartbeat period, catalogue entry.
//
// Why the face is here and not in the model's own file: the bench console
// draws every model (title, tank controls, turret dial, output labels) and
// stands on common/ (and the black box's reader) only, so that it builds and
// runs without the controller's layers; the control layer's records can
// point down at this table, but the console cannot reach up to theirs.
// Generating the console's list from the records at build time was the other
// way, but it would have to run a program built for the target (arm64 under
// an emulator) in the middle of the build. So a new model is one row of
// c_model_faces below, where it shares a board's outputs or adds its own,
// and its record; the build and the records' test check that the two agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

// The hundreds of the device type code: 1xx cars (the excavator and the
// bulldozer among them), 2xx tanks, 3xx ships, 4xx camera heads.
enum class model_kind : uint8_t { car = 1, tank = 2, ship = 3, camera_head = 4 };

constexpr const char* model_kind_name(model_kind kind) {
  switch (kind) {
    case model_kind::car: return "car";
    case model_kind::tank: return "tank";
    case model_kind::ship: return "ship";
    case model_kind::camera_head: return "camera head";
  }
  return "car";
}

// How bring-up sets an output up: one of the two hardware PWM channels
// (c_pwm_channels, set up by the model's init), a digital output (output, low), or a
// software PWM (range 100, duty 0). The names are the console's for the same
// outputs as the board's trace shows them.
enum class output_use : uint8_t { pwm, digital, soft };

constexpr const char* output_use_name(output_use use) {
  switch (use) {
    case output_use::pwm: return "pwm";
    case output_use::digital: return "digital";
    case output_use::soft: return "soft";
  }
  return "digital";
}

// One output of a model: the GPIO library's pin number, how it is set up, and
// what it does. An empty function is an output the app switches by number
// only, with nothing on the vehicle's side naming it.
struct model_output {
  int pin;
  output_use use;
  const char* function = "";
};

// The voltage alarm's outputs (control/warn): on every model, as digital
// outputs; the stop's pin reset leaves them as the alarm set them.
inline constexpr int c_alarm_warning_pin = 16;  // low-voltage warning light
inline constexpr int c_alarm_change_pin = 20;   // change-the-battery light
inline constexpr int c_alarm_buzzer_pin = 22;
inline constexpr const char c_alarm_warning[] = "low-voltage warning";
inline constexpr const char c_alarm_change[] = "battery alarm";
inline constexpr const char c_alarm_buzzer[] = "buzzer";

constexpr bool is_alarm_output(int pin) {
  return pin == c_alarm_warning_pin || pin == c_alarm_change_pin || pin == c_alarm_buzzer_pin;
}

// The two hardware PWM channels, in the order their set-up and every model's
// rest take them. Every model drives both; its map names what each does.
inline constexpr int c_pwm_channels[] = {21, 2};

constexpr bool is_pwm_channel(int pin) { return pin == c_pwm_channels[0] || pin == c_pwm_channels[1]; }

// The gun's output on the models that have one: the pin of the fire command,
// and the one a software-PWM row gives its own duty.
inline constexpr int c_gun_pin = 27;

// The number a model code spells ("0203" -> 203), or -1 for anything but
// four digits.
constexpr int model_code_number(std::string_view code) {
  if (code.size() != 4) return -1;
  int number = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
  }
  return number;
}

// A model's one key is its code: the device type and the kind are read from
// it, never written beside it.
struct model_face {
  const char* code;      // "0203": the device ID's third to sixth characters
  int device_type;       // 203: the code's number, which the controller keys on
  model_kind kind;       // the hundreds of the device type
  const char* title;     // "tank": what the console calls the model
  bool reports_turret;   // sends its turret angle on every heartbeat tick
  std::span<const model_output> outputs;  // in rising pin order, each pin once

  constexpr model_face(const char* code_, const char* title_, bool reports_turret_,
                       std::span<const model_output> outputs_)
      : code(code_),
        device_type(model_code_number(code_)),
        kind(static_cast<model_kind>(model_code_number(code_) / 100)),
        title(title_),
        reports_turret(reports_turret_),
        outputs(outputs_) {}
};

// The output maps, one per wiring. Rows in rising pin order, so that bring-up,
// which takes the digital and the software-PWM pins in this order, sets them
// up in the order the boards always had.
namespace model_outputs {
using enum output_use;

// The four cars share one board of twelve digital outputs; each names its
// two channels, the small car also pin 26.
inline constexpr model_output car0101[] = {
    {2, pwm, "steering"}, {5, digital},  {6, digital},  {7, digital},
    {10, digital},        {16, digital, c_alarm_warning}, {20, digital, c_alarm_change},
    {21, pwm, "throttle"}, {22, digital, c_alarm_buzzer}, {23, digital}, {24, digital},
    {25, digital},        {26, digital}, {27, digital},
};
// The small car's motor stage takes its direction on pin 26.
inline constexpr model_output car0102[] = {
    {2, pwm, "steering"}, {5, digital},  {6, digital},  {7, digital},
    {10, digital},        {16, digital, c_alarm_warning}, {20, digital, c_alarm_change},
    {21, pwm, "throttle"}, {22, digital, c_alarm_buzzer}, {23, digital}, {24, digital},
    {25, digital},        {26, digital, "direction"}, {27, digital},
};
inline constexpr model_output car0103[] = {
    {2, pwm, "right motor"}, {5, digital},  {6, digital},  {7, digital},
    {10, digital},           {16, digital, c_alarm_warning}, {20, digital, c_alarm_change},
    {21, pwm, "left motor"}, {22, digital, c_alarm_buzzer}, {23, digital}, {24, digital},
    {25, digital},           {26, digital}, {27, digital},
};
inline constexpr model_output car0104[] = {
    {2, pwm, "turn"},    {5, digital},  {6, digital},  {7, digital},
    {10, digital},       {16, digital, c_alarm_warning}, {20, digital, c_alarm_change},
    {21, pwm, "travel"}, {22, digital, c_alarm_buzzer}, {23, digital}, {24, digital},
    {25, digital},       {26, digital}, {27, digital},
};

// The four tanks share one board: the tracks on the channels, the turret
// motors, lights and gun on software PWM.
inline constexpr model_output tank[] = {
    {2, pwm, "right track"}, {5, soft, "turret left"}, {6, digital},
    {7, soft, "turret right"}, {16, digital, c_alarm_warning}, {20, digital, c_alarm_change},
    {21, pwm, "left track"}, {22, digital, c_alarm_buzzer}, {23, digital},
    {24, soft, "lights"},    {26, soft, "lights"},     {27, soft, "gun"},
};

// The ship and the camera head share one board: eleven digital outputs and
// pin 27 on software PWM.
inline constexpr model_output ship0301[] = {
    {2, pwm, "propeller"}, {5, digital},  {6, digital},  {7, digital},
    {10, digital},         {16, digital, c_alarm_warning}, {20, digital, c_alarm_change},
    {21, pwm, "rudder"},   {22, digital, c_alarm_buzzer}, {23, digital}, {24, digital},
    {25, digital},         {26, digital}, {27, soft},
};
inline constexpr model_output ptz0401[] = {
    {2, pwm, "pan"},     {5, digital},  {6, digital},  {7, digital},
    {10, digital},       {16, digital, c_alarm_warning}, {20, digital, c_alarm_change},
    {21, pwm, "tilt"},   {22, digital, c_alarm_buzzer}, {23, digital}, {24, digital},
    {25, digital},       {26, digital}, {27, soft},
};

}  // namespace model_outputs

// Every model, by code. The order is the console's list.
inline constexpr model_face c_model_faces[] = {
    {"0101", "large wheeled car", false, model_outputs::car0101},
    {"0102", "small wheeled car", false, model_outputs::car0102},
    {"0103", "excavator", false, model_outputs::car0103},
    {"0104", "bulldozer", false, model_outputs::car0104},
    {"0202", "tank", true, model_outputs::tank},
    {"0203", "tank", true, model_outputs::tank},
    {"0204", "tank", false, model_outputs::tank},
    {"0206", "water-firing tank", false, model_outputs::tank},
    {"0301", "ship", false, model_outputs::ship0301},
    {"0401", "pan-tilt camera head", false, model_outputs::ptz0401},
};

// The face of a model code ("0203"), or nullptr.
constexpr const model_face* model_face_of(std::string_view code) {
  for (const model_face& face : c_model_faces) {
    if (code == face.code) return &face;
  }
  return nullptr;
}

// The pin of the output with that function. Model code names its pins this
// way (`constexpr int left_track = output_pin(c_face, "left track")`), so the
// number is written once, in the map; a function the map lacks stops the
// build, as the lookup then never reaches a constant.
consteval int output_pin(std::span<const model_output> outputs, std::string_view function) {
  for (const model_output& out : outputs) {
    if (function == out.function) return out.pin;
  }
  throw "no output of the model has this function";
}
consteval int output_pin(const model_face& face, std::string_view function) {
  return output_pin(face.outputs, function);
}

// What the table must hold for bring-up and the alarm to work, checked when
// it is compiled: each map in rising pin order (so no pin twice), the two
// channels as hardware PWM, the alarm's pins as digital outputs; and each
// code four digits with a kind in its hundreds.
constexpr bool model_face_valid(const model_face& face) {
  if (face.device_type < 0) return false;
  const int hundreds = face.device_type / 100;
  if (hundreds < static_cast<int>(model_kind::car) || hundreds > static_cast<int>(model_kind::camera_head)) return false;
  int channels = 0;
  int alarms = 0;
  for (std::size_t i = 0; i < face.outputs.size(); ++i) {
    const model_output& out = face.outputs[i];
    if (i > 0 && out.pin <= face.outputs[i - 1].pin) return false;
    const bool channel = is_pwm_channel(out.pin);
    if (channel != (out.use == output_use::pwm)) return false;
    channels += channel ? 1 : 0;
    if (is_alarm_output(out.pin)) {
      if (out.use != output_use::digital) return false;
      ++alarms;
    }
  }
  return channels == 2 && alarms == 3;
}

constexpr bool model_faces_valid() {
  for (std::size_t i = 0; i < std::size(c_model_faces); ++i) {
    if (!model_face_valid(c_model_faces[i])) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (c_model_faces[j].device_type == c_model_faces[i].device_type) return false;
    }
  }
  return true;
}

static_assert(model_faces_valid());
