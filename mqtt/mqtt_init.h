// The one MQTT client of the process: created, connected and destroyed by the
// connection thread (slot 3). The connection only moves messages: what they
// mean is the layer above's (messages/), which hands the connection, once at
// start, the topics to listen on and the call each admitted message goes to.
// Other threads publish through mqtt_publish, which can never reach a
// destroyed client.
#pragma once

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <string>
#include <vector>

#include "common/settings.h"

// What the application gives the connection: set by mqtt_attach once at
// start, before the connection thread starts (and never while one runs).
struct mqtt_attachment {
  // Subscribed, in this order, on every accepted connection.
  std::vector<std::string> command_topics;
  // The vehicle's own topic: its freshness notices go there, its probes to
  // c_probe_topic_prefix followed by it.
  std::string own_topic;
  // Each inbound message the connection admits (JSON, not retained, proved
  // fresh), on the connection thread, as parsed: 0 when its envelope was
  // valid. Without it an admitted message goes nowhere.
  int (*deliver)(cJSON* root) = nullptr;
  // What runs beside the connection for the life of its thread (the request
  // worker): started once its first client exists, stopped after its last
  // client is gone.
  int (*worker_start)() = nullptr;
  void (*worker_stop)() = nullptr;
};
void mqtt_attach(mqtt_attachment attachment);

// head.message_type of an envelope when it is a number, otherwise nullptr.
const cJSON* message_type_member(const cJSON* root);
// Its value, or -1 when it has none (for the records and log lines about a
// message before it is delivered).
int device_message_type(const cJSON* root);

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
// The connection thread; the link state it reaches is the outbox's
// (outbox_link_is_up), the one "connected" of the process.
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
// network loop returns, and lets the thread destroy the client, stop what
// runs beside it (the request worker, after the request it is carrying out)
// and return.
// The vehicle never calls it (its connection thread runs for the life of the
// process); tests, benchmarks and the demo use it to end the thread cleanly.
void mqtt_reconnect_stop();
