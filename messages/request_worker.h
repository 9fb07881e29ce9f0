// The request worker: one thread that carries out the inbound requests that
// wait (external programs, pauses, network switches), one at a time and in
// arrival order, so that the MQTT connection thread only moves messages. A
// drive command is acted on as it arrives, never behind a Wi-Fi change's 15 s
// pause; the connection's keepalive flows meanwhile.
//
// The queue is bounded: a flood of requests cannot grow it, and each queued
// request holds its own copy of the message body.
#pragma once

#include <chrono>

#include "messages/mqtt_infor_handle.h"

inline constexpr int c_request_queue_max = 16;  // waiting requests, the running one not counted

struct request_job {
  int message_type;
  handled (*action)(cJSON* body);
  const char* done;  // debug line after the action
  cjson_ptr body;    // owned copy
};

// Starts the worker thread; 0, or -1 when it cannot be started (requests are
// then refused). Starting a running worker does nothing.
int request_worker_start();

// Queues a request behind those already waiting. false when the queue is full
// or no worker runs: the request is refused with a warning naming its type.
bool request_worker_submit(request_job job);

// Ends the worker: the running request finishes, waiting ones are dropped,
// and the thread is joined. Later submits are refused until the next start.
void request_worker_stop();

// Waits until nothing is queued or running (tests, the fuzzer). false when
// the timeout passed first.
bool request_worker_wait_idle(std::chrono::milliseconds timeout);
