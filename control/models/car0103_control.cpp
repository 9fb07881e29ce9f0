// Placeholder until the motion logic lands: the stop handlers are real.
#include "control/models/models.h"
#include "platform/gpio.h"

void car0103_change(device_valt_t*) {
}

void car0103_middle() {
  pwmWrite(21, 75);
  pwmWrite(2, 75);
}

void mode_car0103_right_flont(uint8_t) {
}

void mode_car0103_right_back(uint8_t) {
}

void mode_car0103_lift_flont(uint8_t) {
}

void mode_car0103_lift_back(uint8_t) {
}
