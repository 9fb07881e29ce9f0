// The message envelope and the dispatch of every inbound message type. Runs on
// the MQTT connection thread, one message at a time.
#pragma once

#include <cjson/cJSON.h>

#include "control/device_init.h"

extern device_valt_t g_valt;  // written by messages 3 and 4; MQTT thread only

// 0 for a valid envelope (known type or not), 3 when head or
// head.message_type is not right, 1 when body is not an object.
int device_message_receive(cJSON* root);
void message_3(cJSON* body);
void message_4(cJSON* body);
void message_2_judyverify();
void message_3_judyverify(cJSON* body);
void message_4_judyverify(cJSON* body);
int device_mqttchange_name(cJSON* body);
