// The service verification answer (message 2006). It only logs.
#pragma once

#include <cjson/cJSON.h>

int message2006_verify(cJSON* body);  // 0 accepted, 2 rejected, 1 member missing
