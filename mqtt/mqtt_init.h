// The one MQTT client of the process: created, connected and destroyed by the
// connection thread (slot 3); every inbound message is dispatched on that
// thread, and the requests that wait run on the request worker it starts.
// Other threads publish through mqtt_publish, which can never reach a
// destroyed client.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <mutex>
#include <string>

#include "common/settings.h"

// Guards the client (held inside mqtt_init.cpp): its creation, its destroy
// and every publish.
extern std::mutex g_mosq_mutex;

// Result of the last connection step: 0 while connected (and at start),
// otherwise the library's code of the failed connect or of the loop's end.
// The connection thread writes it; the heartbeat thread sends only while 0.
extern std::atomic<int> g_mqtt_grc;

int mqtt_init();  // 0, or -1 when the client cannot be created
// Sets the callbacks, credentials and TLS (mqtt_link.h), then connects to
// the endpoint (blocks until the TCP connection is made or has failed). 0 or
// the library's code.
int mqtt_create(struct mosquitto* client, const broker_endpoint& endpoint);
// Runs the network loop until the connection ends (the library does not
// reconnect by itself: the connection thread does). 0 when it ended through
// mqtt_reconnect_stop, otherwise the library's code.
int mqtt_cycle(struct mosquitto* client);
// Destroys the client (the process's own one, or a stray one given). The
// library stays set up for the next client.
void mqtt_clean(struct mosquitto* client);
void on_connect(struct mosquitto* client, void* user, int reason_code);
void on_message(struct mosquitto* client, void* user, const struct mosquitto_message* message);
void* thread_mqtt_reconnect(void* arg);
// One inbound message through the same way as on_message, with the
// freshness verdict given instead of the link's (car_master --replay, which
// has no broker): on the calling thread, recorded as on_message records.
void mqtt_replay_message(const char* topic, const std::string& payload, bool retain, bool fresh);

// Publishes with QoS 0, not retained. Returns the library's code, or
// MOSQ_ERR_NO_CONN when there is no client. The packet is only queued: the
// connection thread's loop writes it, so a publisher never waits on the
// network.
int mqtt_publish(const char* topic, const std::string& payload);

// Ends thread_mqtt_reconnect: wakes its pause, disconnects the client so the
// network loop returns, and lets the thread destroy the client, end the
// request worker (after the request it is carrying out) and return.
// The vehicle never calls it (its connection thread runs for the life of the
// process); tests, benchmarks and the demo use it to end the thread cleanly.
void mqtt_reconnect_stop();
