// Placeholder until the motion logic lands: the stop handlers are real.
#include "control/models/models.h"
#include "platform/gpio.h"

int g_modecount_tank0202 = 0;

void tank0202_change(device_valt_t*) {
}

void tank0202_middle() {
  pwmWrite(21, 75);
  pwmWrite(2, 75);
}

void mode_right_flont(uint8_t) {
}

void mode_right_back(uint8_t) {
}

void mode_lift_flont(uint8_t) {
}

void mode_lift_back(uint8_t) {
}
