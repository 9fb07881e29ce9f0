// Placeholder until the motion logic lands: the stop handlers are real.
#include "control/models/models.h"
#include "platform/gpio.h"

void tank0203_change(device_valt_t*) {
}

void tank0203_middle() {
  pwmWrite(21, 75);
  pwmWrite(2, 75);
}

void tank0203_mode_right_flont(uint8_t) {
}

void tank0203_mode_right_back(uint8_t) {
}

void tank0203_mode_lift_flont(uint8_t) {
}

void tank0203_mode_lift_back(uint8_t) {
}
