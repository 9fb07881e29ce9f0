// Placeholder until the motion logic lands: the stop handlers are real.
#include "control/models/models.h"
#include "platform/gpio.h"

void ship0301_change(device_valt_t*) {
}

void ship0301_stop() {
  pwmWrite(21, 75);
  pwmWrite(2, 75);
}

void ship0301_mode_right_flont(uint8_t) {
}

void ship0301_mode_right_back(uint8_t) {
}

void ship0301_mode_lift_flont(uint8_t) {
}

void ship0301_mode_lift_back(uint8_t) {
}
