// The one MQTT client of the process: created, connected and destroyed by the
// connection thread (slot 3); every inbound message is handled on that thread.
// Other threads publish through mqtt_publish, which can never reach a
// destroyed client.
#pragma once

#include <mosquitto.h>

#include <string>

int mqtt_init();  // 0, or -1 when the client cannot be created
int mqtt_create(struct mosquitto* client);
int mqtt_cycle(struct mosquitto* client);
void mqtt_clean(struct mosquitto* client);
void on_connect(struct mosquitto* client, void* user, int reason_code);
void on_message(struct mosquitto* client, void* user, const struct mosquitto_message* message);
void* thread_mqtt_reconnect(void* arg);

// Publishes with QoS 0, not retained. Returns the library's code, or
// MOSQ_ERR_NO_CONN when there is no client; never blocks on the network.
int mqtt_publish(const char* topic, const std::string& payload);
