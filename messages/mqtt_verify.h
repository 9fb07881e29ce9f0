// The service verification answer (message 2006). It only logs: no command is
// blocked or allowed because of it.
#pragma once

#include <cjson/cJSON.h>

// 0 accepted (status "1", empty only_id), 2 rejected, 1 when a member is
// missing or not a string.
int message2006_verify(cJSON* body);
