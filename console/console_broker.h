// The console's own connection to the broker, as an operator's app has one:
// it hears every vehicle's heartbeats, turret angles and replies, and sends
// the commands the page asks for. Host, port, login and TLS come from the same
// settings as the controller's (common/settings); the login is never shown.
#pragma once

#include <string>

struct cJSON;

// Starts the connection thread: every endpoint of CAR_BROKER_HOST in turn,
// round robin, with the controller's jittered reconnect pauses
// (common/mqtt_backoff). False (with the reason) when the client cannot be
// set up at all.
bool broker_start(std::string* why);
void broker_stop();

enum class send_result { sent, refused_type, unknown_vehicle, broker_down };

// Wraps the body in the vehicle's envelope and publishes it on its command
// topic. Only the commands console_access allows are let through.
send_result broker_send(const std::string& device, int message_type, const cJSON* body);

// What the console does with one message from the broker (the connection's
// message callback calls it); public for tests.
void broker_message(const std::string& topic, const std::string& payload);
