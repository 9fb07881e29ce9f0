// Placeholder until the firing recoil lands.
#include "control/tank_common.h"

void tank_shot_stop_control(int, int, int) {}
void tank_shot_back_stop(uint8_t, uint8_t) {}
void tank_shot_pthrpoll_task_init() {}
void tank_shot_back_stop_task_function(void*) {}
void tank_shot_back(uint8_t) {}
void tank_thread_close() {}
