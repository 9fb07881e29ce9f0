// Placeholder until the heartbeat lands.
#include "mqtt/mqtt_heartbeat.h"

void mqtt_beat_wirte() {}
void heartbeat_send() {}
void angle_mqtt_send() {}
