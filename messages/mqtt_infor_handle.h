// The message envelope and the dispatch of every inbound message type: what
// the messages mean, above the connection (mqtt/), which only moves them. The
// dispatcher runs on the MQTT connection thread, one message at a time: it
// feeds the watchdog, carries out drive and pin commands at once and hands
// every request that waits to the request worker (messages/request_worker).
//
// Envelope: {"head": {"message_type": <integer>}, "body": {...}}. Member names
// are matched without regard to letter case, the first of duplicates wins,
// and a number's value is its integer part (saturated to 32 bits).
#pragma once

#include <cjson/cJSON.h>

#include "blackbox/blackbox.h"
#include "common/cjson_handles.h"
#include "control/device_init.h"
#include "mqtt/mqtt_init.h"

// What a handler made of its message, for the black box: acted (a queued
// request's record says done), refused (and why), failed (and why).
struct handled {
  blackbox::verdict verdict = blackbox::verdict::acted;
  const char* reason = nullptr;  // a constant text; nullptr when it acted
};

// Hands the connection what it needs of the application, once at start,
// before the connection thread starts (and after the topics are made,
// device_mqtt_topic_init): the command topics and the vehicle's own, this
// dispatcher for every admitted message, and the request worker, which runs
// for the life of the connection thread.
void device_message_attach();

// The triple of the last drive or pin command that got this far (messages 3
// and 4): written on the connection thread, under the watchdog's lock, and
// read there.
device_valt_t device_valt();
// Sets it: a marker by which a test sees whether a command wrote it.
void device_valt_set(device_valt_t valt);

// The connection's deliver call (head.message_type is read by
// message_type_member, mqtt/mqtt_init.h, which the connection needs first):
// 0 for a valid envelope (known type or not), 3 when head or
// head.message_type is not right, 1 when body is not an object. Every valid
// envelope feeds the command watchdog; a bad one does not.
int device_message_receive(cJSON* root);
// Drive and pin commands. Members missing or of the wrong kind: a warning
// naming the message type, nothing is driven or switched, and the verdict is
// refused with the reason.
handled message_3(cJSON* body);
handled message_4(cJSON* body);
void message_2_judyverify();
handled message_3_judyverify(cJSON* body);
handled message_4_judyverify(cJSON* body);
// Refused for a body without strings id and date, failed when the change did
// not take.
handled device_mqttchange_name(cJSON* body);
