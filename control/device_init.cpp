#include "control/device_init.h"

#include "blackbox/blackbox.h"
#include "control/model_record.h"
#include "control/outputs.h"
#include "control/stop_plan.h"
#include "modules/logger/mylog.h"

std::atomic<int> g_device_type{0};

int g_gpiowpi[40];
int g_gpiocount = 0;
int g_gpioPwm[30];
int g_gpio_softpwmcount = 0;

namespace {

// A model's outputs of one use, in its map's order, ended by -1: the lists
// the pin set-up takes. The room is the bookkeeping's; every map is checked
// against it when compiled, below.
struct pin_list {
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
    if (digital > 40 || soft > 30) return false;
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
  while (n < room && pins[n] != -1) {
    out[n] = pins[n];
    ++n;
  }
  return n;
}

}  // namespace

bool get_array_length(const int* pins) { return pins[0] != -1; }

void init_gpiowpi(const int* pins) {
  g_gpiocount = copy_pins(pins, g_gpiowpi, 40);
  for (int i = 0; i < g_gpiocount; ++i) out_digital_setup(g_gpiowpi[i]);
}

void init_gpiopwm(const int* pins) {
  g_gpio_softpwmcount = copy_pins(pins, g_gpioPwm, 30);
  for (int i = 0; i < g_gpio_softpwmcount; ++i) out_soft_setup(g_gpioPwm[i], 0, 100);
}

void pwm_channels_init(int range) {
  for (int pin : c_pwm_channels) out_pwm_mode(pin);
  for (int pin : c_pwm_channels) out_pwm_frame(pin, 480, range);
}

void pin_all_default() {
  for (int i = 0; i < g_gpiocount; ++i) {
    const int pin = g_gpiowpi[i];
    if (is_alarm_output(pin)) continue;  // the alarm keeps its outputs
    out_digital(pin, LOW);
  }
}

void pwm_all_default() {
  for (int i = 0; i < g_gpio_softpwmcount; ++i) soft_pwm_write(g_gpioPwm[i], 0);
}

void device_init(int device_type) {
  const model_record* model = find_model(device_type);
  if (model == nullptr) {
    my_zlog_error("Error: Device ID %d not found!", device_type);
    return;
  }
  // Before the bring-up's writes, which the black box records after it.
  blackbox::record(blackbox::kind::model, model->face->device_type);
  const pin_list digital = pins_of(*model->face, output_use::digital, 40);
  const pin_list soft = pins_of(*model->face, output_use::soft, 30);
  if (get_array_length(digital.pins)) init_gpiowpi(digital.pins);
  if (get_array_length(soft.pins)) init_gpiopwm(soft.pins);
  pwm_channels_init(model->pwm_range);
  model->stop();
  active_model_set(model);
  g_device_type.store(model->face->device_type);
  stop_plan_take(model->face->device_type);
  my_zlog_debug("%s initialized successfully!", model->name);
}
