// How the one MQTT client reaches its broker: TLS when the settings name the
// broker's authorities, and the options of the CONNECT packet. Both work on a
// client before it connects, whichever broker endpoint it is about to try, and
// run on the connection thread (slot 3), once per connection pass.
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <cstdint>

// The largest packet the broker may send us (MQTT 5 Maximum Packet Size). A
// valid inbound message is a few hundred bytes; a bigger one is never
// forwarded, so it cannot cost the connection thread its memory or time.
constexpr uint32_t c_mqtt_max_packet_bytes = 64 * 1024;

// With CAR_BROKER_CAFILE set: TLS 1.2 or later, the broker's certificate
// verified against that file and its host name or address against the host
// given to connect (there is no way to skip either), and the client
// certificate and key of CAR_BROKER_CERTFILE / CAR_BROKER_KEYFILE when set.
// The files are checked on every call, so files provisioned later are used at
// the next pass; a key file that group or others may read, or any of them
// past the size of a TLS file (common/tls_file.h), is refused. With
// TLS on, the library's error lines (the handshake's reason) reach our log, at
// most one per pass. Without a CA file: plain TCP, as before, and nothing is
// set.
// Returns 0, or a MOSQ_ERR_ code after one error line saying why.
int mqtt_link_tls(struct mosquitto* client);

// A pass over TLS that ended before the broker accepted it, with the
// library's code. Under TLS 1.3 the client's side of the handshake is done
// before the broker has judged its certificate, so the broker's refusal may
// arrive as a plain protocol error with no reason from the library; the pass
// then gets this line as its reason; a pass that our own attempt deadline
// ended (MOSQ_ERR_TIMEOUT) gets one that says so. Nothing when the pass has
// one already, or without TLS.
void mqtt_link_ended_unaccepted(int rc);

// Starts the connection with our CONNECT properties (the maximum packet size)
// and waits, no longer than deadline, until the TCP connection is made; the
// TLS handshake and the CONNACK follow in the network loop. 0, the library's
// code (MOSQ_ERR_ERRNO with errno set when the connection failed), or
// MOSQ_ERR_TIMEOUT when the deadline passed first.
int mqtt_link_connect(struct mosquitto* client, const char* host, int port, int keepalive,
                      std::chrono::steady_clock::time_point deadline);
