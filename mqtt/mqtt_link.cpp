#include "mqtt/mqtt_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/c_handles.h"
#include "common/mqtt_backoff.h"
#include "common/settings.h"
#include "common/tls_file.h"
#include "modules/logger/mylog.h"

namespace {

void property_list_free(mosquitto_property* list) { mosquitto_property_free_all(&list); }
using property_ptr = c_handle<mosquitto_property, property_list_free>;

// Set once a pass has logged the library's reason: a failed handshake is
// reported by the library in two or three error lines, and the pass gets one.
std::atomic<bool> s_reason_logged{false};

// The library's log, TLS only: error lines carry the handshake's reason
// (OpenSSL's text, "host name verification failed"), never a secret; the
// rest is protocol chatter. Called from the library: nothing may escape.
void on_library_log(struct mosquitto*, void*, int level, const char* text) noexcept {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  if (s_reason_logged.exchange(true)) return;
  my_zlog_error("broker TLS: %s", text);
}

// An encrypted key would otherwise make OpenSSL ask for its pass phrase on the
// terminal and hold the connection thread there; with no pass phrase the key
// simply fails to load, and the attempt fails with the library's reason.
int no_pass_phrase(char*, int, int, void*) { return 0; }

// One readable file of a bounded size for a setting, or one line saying why
// not.
bool readable(const char* setting, const std::string& path) {
  const auto refusal = tls_file_refusal(setting, path);
  if (!refusal) return true;
  my_zlog_error("broker TLS: %s", refusal->c_str());
  return false;
}

// As ssh does for its keys: a key open to group or others is no longer a
// secret of this vehicle, and is not used.
bool key_private(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;  // reported by readable()
  if ((st.st_mode & 077) == 0) return true;
  my_zlog_error(
      "broker TLS: key file %s has mode %04o, open to group or others: not used (chmod 600 %s)",
      path.c_str(), static_cast<unsigned>(st.st_mode & 07777), path.c_str());
  return false;
}

}  // namespace

int mqtt_link_tls(struct mosquitto* client) {
  const car_settings& s = car_settings_get();
  s_reason_logged.store(false);
  const bool has_cert = !s.broker_certfile.empty();
  const bool has_key = !s.broker_keyfile.empty();
  if (s.broker_cafile.empty()) {
    if (!has_cert && !has_key) return MOSQ_ERR_SUCCESS;
    // A client certificate is only ever shown to a verified broker.
    my_zlog_error("broker TLS: CAR_BROKER_CERTFILE / CAR_BROKER_KEYFILE need CAR_BROKER_CAFILE: not connecting");
    return MOSQ_ERR_INVAL;
  }
  if (has_cert != has_key) {
    my_zlog_error("broker TLS: CAR_BROKER_CERTFILE and CAR_BROKER_KEYFILE go together, one is not set: not connecting");
    return MOSQ_ERR_INVAL;
  }
  if (!readable("CAR_BROKER_CAFILE", s.broker_cafile)) return MOSQ_ERR_INVAL;
  if (has_cert && !(readable("CAR_BROKER_CERTFILE", s.broker_certfile) &&
                    readable("CAR_BROKER_KEYFILE", s.broker_keyfile) && key_private(s.broker_keyfile)))
    return MOSQ_ERR_INVAL;

  mosquitto_log_callback_set(client, on_library_log);
  int rc = mosquitto_tls_set(client, s.broker_cafile.c_str(), nullptr, has_cert ? s.broker_certfile.c_str() : nullptr,
                             has_key ? s.broker_keyfile.c_str() : nullptr, no_pass_phrase);
  // Peer verification on, TLS 1.2 and later, the library's ciphers. Host name
  // checking stays on (mosquitto_tls_insecure_set(false) is the default and
  // is never changed): it matches the certificate's DNS names, and its IP
  // addresses when the host is an address.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(client, 1, "tlsv1.2", nullptr);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(client, false);
  if (rc != MOSQ_ERR_SUCCESS) my_zlog_error("broker TLS: %s", mosquitto_strerror(rc));
  return rc;
}

void mqtt_link_ended_unaccepted(int rc) {
  if (car_settings_get().broker_cafile.empty() || s_reason_logged.exchange(true)) return;
  // Our own deadline ended it: the broker said nothing, it ended nothing.
  if (rc == MOSQ_ERR_TIMEOUT) {
    my_zlog_error("broker TLS: no answer from the broker within %.0f s",
                  mqtt_attempt_wait_s(car_settings_get().pause_scale));
    return;
  }
  my_zlog_error("broker TLS: the broker ended the connection before accepting it (%s)", mosquitto_strerror(rc));
}

int mqtt_link_connect(struct mosquitto* client, const char* host, int port, int keepalive,
                      std::chrono::steady_clock::time_point deadline) {
  mosquitto_property* list = nullptr;
  int rc = mosquitto_property_add_int32(&list, MQTT_PROP_MAXIMUM_PACKET_SIZE, c_mqtt_max_packet_bytes);
  const property_ptr properties(list);
  if (rc != MOSQ_ERR_SUCCESS) return rc;
  // The library's blocking connect has no deadline of its own, and its
  // non-blocking one takes no properties. It keeps the CONNECT properties of
  // its last v5 connect call for every connection after it, and stores them
  // before it checks the port: so a call it refuses at once for an invalid
  // port hands ours over without touching the network, and the non-blocking
  // connect sends them. (The inbound size test sees the broker keep a message
  // past the limit to itself, which only these properties make it do.)
  mosquitto_connect_bind_v5(client, host, -1, keepalive, nullptr, properties.get());
  rc = mosquitto_connect_bind_async(client, host, port, keepalive, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return rc;
  const int fd = mosquitto_socket(client);
  if (fd < 0) return MOSQ_ERR_NO_CONN;
  // The connection is made when the socket turns writable; its error, if
  // any, is the connect's.
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return MOSQ_ERR_TIMEOUT;
    struct pollfd p {fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MOSQ_ERR_ERRNO;
    if (n == 0) continue;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return MOSQ_ERR_ERRNO;
    // A connection that was made and then ended (a broker that refuses a
    // TLS client's certificate resets it, on loopback before we get here)
    // is the network loop's to report, with the handshake's reason.
    if (error == 0 || error == ECONNRESET || error == EPIPE) return MOSQ_ERR_SUCCESS;
    errno = error;
    return MOSQ_ERR_ERRNO;
  }
}
