// The three dispatchers from model-independent requests to the active model.
#pragma once

#include "control/device_init.h"

void device_walk_control(int device_type, device_valt_t* valt);  // MQTT thread
void device_stop(int device_type);       // watchdog thread, watchdog mutex held
void device_end_close(int device_type);  // initial thread at shutdown
