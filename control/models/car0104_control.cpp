// Placeholder until the motion logic lands: the stop handlers are real.
#include "control/models/models.h"
#include "platform/gpio.h"

void car0104_change(device_valt_t*) {
}

void car0104_stop() {
  pwmWrite(21, 75);
  pwmWrite(2, 75);
}

void car0104_flont(uint8_t) {
}

void car0104_back(uint8_t) {
}

void car0104_lift(uint8_t) {
}

void car0104_right(uint8_t) {
}
