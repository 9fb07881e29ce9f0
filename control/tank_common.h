// Tank firing recoil: a fire command (pin 27, value 1) on tanks 202, 203 and
// 204 jerks the tracks and then holds both channels at rest for the recoil
// window, timed in the 5 ms ticks of g_device_delay_count.
#pragma once

#include <cstdint>

void tank_shot_stop_control(int device_type, int pin, int value);
void tank_shot_back_stop(uint8_t pin, uint8_t value);
void tank_shot_pthrpoll_task_init();
void tank_shot_back_stop_task_function(void* arg);
void tank_shot_back(uint8_t level);
// The tanks' close operation: ends both endless tasks and releases their pools.
void tank_thread_close();
