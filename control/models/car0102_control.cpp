// Placeholder until the motion logic lands: the stop handlers are real.
#include "control/models/models.h"
#include "platform/gpio.h"

void car0102_speed_change(device_valt_t*) {
}

void car0102_speed_stop() {
  pwmWrite(21, 75);
  pwmWrite(2, 75);
}

void car0102_mode_1_flont(uint8_t) {
}

void car0102_mode_2_back(uint8_t) {
}

void car0102_mode_3_left(uint8_t) {
}

void car0102_mode_4_right(uint8_t) {
}

void car0102_calculate_L_R(int) {
}
