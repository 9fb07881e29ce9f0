// Placeholder until the message dispatch lands.
#include "mqtt/mqtt_infor_handle.h"

device_valt_t g_valt{};

int device_message_receive(cJSON*) { return 3; }
void message_3(cJSON*) {}
void message_4(cJSON*) {}
void message_2_judyverify() {}
void message_3_judyverify(cJSON*) {}
void message_4_judyverify(cJSON*) {}
int device_mqttchange_name(cJSON*) { return 0; }
