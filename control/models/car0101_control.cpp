// Placeholder until the motion logic lands: the stop handlers are real.
#include "control/models/models.h"
#include "platform/gpio.h"

void car0101_control_change(device_valt_t*) {
}

void car0101_middle_pwm() {
  pwmWrite(21, 75);
  pwmWrite(2, 75);
}

void car0101_mode_1_flont(uint8_t) {
}

void car0101_mode_2_back(uint8_t) {
}

void car0101_mode_3_left(uint8_t) {
}

void car0101_mode_4_right(uint8_t) {
}

void car_calculate_L_R(int) {
}
