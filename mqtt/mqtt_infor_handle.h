// The message envelope and the dispatch of every inbound message type. The
// dispatcher runs on the MQTT connection thread, one message at a time: it
// feeds the watchdog, carries out drive and pin commands at once and hands
// every request that waits to the request worker (mqtt/request_worker).
//
// Envelope: {"head": {"message_type": <integer>}, "body": {...}}. Member names
// are matched without regard to letter case, the first of duplicates wins,
// and a number's value is its integer part (saturated to 32 bits).
#pragma once

#include <cjson/cJSON.h>

#include "blackbox/blackbox.h"
#include "common/cjson_handles.h"
#include "control/device_init.h"

// What a handler made of its message, for the black box: acted (a queued
// request's record says done), refused (and why), failed (and why).
struct handled {
  blackbox::verdict verdict = blackbox::verdict::acted;
  const char* reason = nullptr;  // a constant text; nullptr when it acted
};


extern device_valt_t g_valt;  // written by messages 3 and 4; MQTT thread only, watchdog lock held

// head.message_type of a message, or -1 when it has none (for log lines about
// a message before it is dispatched).
int device_message_type(const cJSON* root);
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
