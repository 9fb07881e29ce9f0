/*
 * Turns a model's record into working outputs and remembers which pins that took. Bring-up splits
 * the face's outputs by use into lists ended by -1, and the set-up functions copy these into one
 * static store while configuring each pin. The stop path and the pin commands later read that
 * store through spans, so a pin not recorded here is neither rested nor switched by them. The
 * store has no lock and relies on being filled before other threads read it.
 */
#include "control/device_init.h"

#include "blackbox/blackbox.h"
#include "control/model_record.h"
#include "control/outputs.h"
#include "control/stop_plan.h"
#include "modules/logger/mylog.h"

namespace {

// Room for the largest map, checked when compiled (outputs_fit below).
constexpr int c_digital_room = 40;
constexpr int c_soft_room = 30;

struct pin_bookkeeping {
  int digital[c_digital_room]{};
  int digital_count = 0;
  int soft[c_soft_room]{};
  int soft_count = 0;
};
pin_bookkeeping s_pins;

// A model's outputs of one use, in its map's order, ended by -1: the lists
// the pin set-up takes. The room is the bookkeeping's; every map is checked
// against it when compiled, below.
struct pin_list {
  // The larger room, 40, plus one slot for the closing -1, which a full digital list puts at index
  // 40.
  int pins[41];
};

constexpr bool outputs_fit() {
  for (const model_face& face : c_model_faces) {
    int digital = 0;
    int soft = 0;
    for (const model_output& out : face.outputs) {
      digital += out.use == output_use::digital ? 1 : 0;
      soft += out.use == output_use::soft ? 1 : 0;
    }
    if (digital > c_digital_room || soft > c_soft_room) return false;
  }
  return true;
}
static_assert(outputs_fit(), "a model has more outputs than the pin bookkeeping holds");

pin_list pins_of(const model_face& face, output_use use, int room) {
  pin_list list{};
  int n = 0;
  for (const model_output& out : face.outputs) {
    if (out.use == use && n < room) list.pins[n++] = out.pin;
  }
  list.pins[n] = -1;
  return list;
}

int copy_pins(const int* pins, int* out, int room) {
  int n = 0;
  // The room is tested before the element is read, so a list without -1 is cut at the room and not
  // read past it.
  while (n < room && pins[n] != -1) {
    out[n] = pins[n];
    ++n;
  }
  return n;
}

}  // namespace

bool get_array_length(const int* pins) { return pins[0] != -1; }

int active_device_type() {
  const model_record* model = active_model();
  return model != nullptr ? model->face->device_type : 0;
}

std::span<const int> active_digital_pins() { return {s_pins.digital, static_cast<size_t>(s_pins.digital_count)}; }

std::span<const int> active_soft_pwm_pins() { return {s_pins.soft, static_cast<size_t>(s_pins.soft_count)}; }

void init_gpiowpi(const int* pins) {
  s_pins.digital_count = copy_pins(pins, s_pins.digital, c_digital_room);
  // Walks the stored copy, so only pins that were recorded get set up.
  for (int pin : active_digital_pins()) out_digital_setup(pin);
}

void init_gpiopwm(const int* pins) {
  s_pins.soft_count = copy_pins(pins, s_pins.soft, c_soft_room);
  for (int pin : active_soft_pwm_pins()) out_soft_setup(pin, 0, 100);
}

void pwm_channels_init(int range) {
  for (int pin : c_pwm_channels) out_pwm_mode(pin);
  for (int pin : c_pwm_channels) out_pwm_frame(pin, 480, range);
}

void pin_all_default() {
  for (int pin : active_digital_pins()) {
    if (is_alarm_output(pin)) continue;  // the alarm keeps its outputs
    out_digital(pin, LOW);
  }
}

void pwm_all_default() {
  // Goes through soft_pwm_write rather than out_soft, so a stopped turret motor is also noted as
  // off and the limit task can sleep.
  for (int pin : active_soft_pwm_pins()) soft_pwm_write(pin, 0);
}

void device_init(int device_type) {
  const model_record* model = find_model(device_type);
  if (model == nullptr) {
    my_zlog_error("Error: Device ID %d not found!", device_type);
    return;
  }
  // Before the bring-up's writes, which the black box records after it.
  blackbox::record(blackbox::kind::model, model->face->device_type);
  const pin_list digital = pins_of(*model->face, output_use::digital, c_digital_room);
  const pin_list soft = pins_of(*model->face, output_use::soft, c_soft_room);
  // An empty list leaves the bookkeeping as it was, so bringing up a second model needs
  // device_init_forget first.
  if (get_array_length(digital.pins)) init_gpiowpi(digital.pins);
  if (get_array_length(soft.pins)) init_gpiopwm(soft.pins);
  pwm_channels_init(model->pwm_range);
  model->stop();
  // Comes after the rest: on a first bring-up, active_model_of finds nothing until here.
  active_model_set(model);
  stop_plan_take(model->face->device_type);
  my_zlog_debug("%s initialized successfully!", model->name);
}

void device_init_forget() {
  active_model_set(nullptr);
  // Clears only the records; the outputs keep their last written levels.
  s_pins = pin_bookkeeping{};
}
