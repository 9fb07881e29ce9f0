// Placeholder until the broker connection lands.
#include "mqtt/mqtt_init.h"

#include "modules/logger/mylog.h"

int mqtt_init() { return -1; }
int mqtt_create(struct mosquitto*) { return MOSQ_ERR_NO_CONN; }
int mqtt_cycle(struct mosquitto*) { return MOSQ_ERR_NO_CONN; }
void mqtt_clean(struct mosquitto*) {}
void on_connect(struct mosquitto*, void*, int) {}
void on_message(struct mosquitto*, void*, const struct mosquitto_message*) {}
void* thread_mqtt_reconnect(void*) {
  my_zlog_debug("mqtt connection is not built into this version");
  return nullptr;
}
int mqtt_publish(const char*, const std::string&) { return MOSQ_ERR_NO_CONN; }
