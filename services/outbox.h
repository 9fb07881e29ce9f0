// Outbound messages, as the services and the heartbeat send them, without the
// broker library: the connection layer (mqtt/) attaches the one call that
// publishes and tells the outbox when its connection is accepted and lost.
//
// Every outbound message but the turret report is one envelope: the root
// holds the body first and the head {"message_type": N} second.
#pragma once

#include <cjson/cJSON.h>

#include <initializer_list>
#include <string>

#include "common/cjson_handles.h"

// Publishes one payload, QoS 0, not retained; true when it was handed to the
// connection (queued for the network), false when there is none.
using outbox_sink = bool (*)(const char* topic, const std::string& payload);

// The connection layer, once at start, before any connection.
void outbox_attach(outbox_sink sink);
// An accepted connection: the kept replies go out, oldest first. Called on
// the connection thread (from the connect callback: the sink only queues).
void outbox_link_up();
// The connection is gone: replies from now on are kept.
void outbox_link_down();
// True from outbox_link_up to outbox_link_down: an accepted connection is
// up. The one "connected" of the process: the heartbeat reads it too.
bool outbox_link_is_up();

// A root holding an empty "body" object, which *body points at: the caller
// fills the body, envelope_text adds the head.
cjson_ptr envelope_new(cJSON** body);
// Adds the head with message_type and prints the envelope without whitespace,
// or with line breaks and indentation (the Wi-Fi scan). Empty when out of
// memory.
enum class envelope_print { compact, indented };
std::string envelope_text(cJSON* root, int message_type, envelope_print print = envelope_print::compact);

// How a message goes out while no connection is up:
//   now    lost (a heartbeat: a stale one is worth nothing);
//   reply  kept (3001, 3003, 3004, 3005, which the app waits for) and published,
//          in order, once the next connection is accepted; at most 16 are
//          kept (the oldest gives way) and none longer than 60 s, each
//          dropped one with a warning.
enum class outbound { now, reply };
// Logs the printed envelope (debug) and publishes it on each topic in turn.
// An empty text (out of memory) sends nothing. true when every topic got it
// now. shown, when given, is what the log shows instead: the envelope with
// its secrets masked, for a reply that carries one to the operator.
bool envelope_publish(const std::string& text, std::initializer_list<const char*> topics, outbound kind,
                      const std::string* shown = nullptr);
