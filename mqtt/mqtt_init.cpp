#include "mqtt/mqtt_init.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/c_handles.h"
#include "common/settings.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "common/mqtt_backoff.h"
#include "mqtt/mqtt_infor_handle.h"
#include "mqtt/mqtt_link.h"
#include "mqtt/request_worker.h"
#include "services/outbox.h"

std::mutex g_mosq_mutex;
std::atomic<int> g_mqtt_grc{0};

namespace {

using mosq_ptr = c_handle<struct mosquitto, mosquitto_destroy>;

// The client; empty while none exists. Only the connection thread creates
// and destroys it. Every change of the owner (and with it the destroy) and
// every publish happen under g_mosq_mutex; the connection thread may read it
// without the lock because it is the only writer.
mosq_ptr mosq;

// The library is set up once for the process and never released: a client
// made by a connection thread started later (tests do) needs it again, and
// its own clean-up is left to the process's end.
std::once_flag s_library_once;

constexpr int c_keepalive_s = 60;
// A broker that takes the connection and then never answers it (a hung node,
// a port that is not MQTT) would hold the loop for good: the keepalive only
// starts once the connection is accepted. The answer is given this long
// (scaled like every fixed pause), then the next attempt begins.
constexpr double c_connack_wait_s = 10;

// Connection thread only (on_connect runs on it too, inside the loop).
mqtt_backoff s_backoff;
size_t s_endpoint = 0;    // index into the settings' broker endpoints
bool s_accepted = false;  // the broker accepted the connection of this pass

// The broker is told not to forward packets past c_mqtt_max_packet_bytes; a
// longer payload that reaches us all the same (a broker that ignores the
// limit) is dropped unread: no copy, no parse tree of it.
constexpr int c_message_max_bytes = static_cast<int>(c_mqtt_max_packet_bytes);

std::mutex s_stop_mutex;
std::condition_variable s_stop_cv;
bool s_stop = false;  // guarded by s_stop_mutex

bool stop_requested() {
  std::lock_guard lock(s_stop_mutex);
  return s_stop;
}

// One pause before the next attempt, scaled like every fixed pause of a
// second or more; a stop request ends it early.
void retry_pause(double seconds) {
  const auto pause = std::chrono::duration<double>(seconds * car_settings_get().pause_scale);
  std::unique_lock lock(s_stop_mutex);
  s_stop_cv.wait_for(lock, pause, [] { return s_stop; });
}

void set_client(mosq_ptr client) {
  std::lock_guard lock(g_mosq_mutex);
  mosq = std::move(client);
}

// The outbox's sink: replies and heartbeats reach the client here.
bool publish_for_outbox(const char* topic, const std::string& payload) {
  return mqtt_publish(topic, payload) == MOSQ_ERR_SUCCESS;
}

void on_disconnect(struct mosquitto*, void*, int) { outbox_link_down(); }

}  // namespace

int mqtt_init() {
  std::call_once(s_library_once, [] { mosquitto_lib_init(); });
  mosq_ptr owner(mosquitto_new(nullptr, true, nullptr));
  struct mosquitto* client = owner.get();
  if (client == nullptr) {
    my_zlog_fatal("Failed to create Mosquitto client");
    return -1;
  }
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // Commands are a few hundred bytes each; Nagle would hold one back until
  // the previous one is acknowledged.
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  // Other threads publish while the loop runs here. In threaded mode a publish
  // only queues its packet and wakes the loop; otherwise the publishing thread
  // writes the socket itself and takes the library's callback lock, which,
  // against a handler publishing from inside on_message, is a lock-order
  // inversion with g_mosq_mutex.
  mosquitto_threaded_set(client, true);
  // Tells the reply queue that the connection is gone; also for the
  // library's own reconnections, which on_connect reports when they succeed.
  mosquitto_disconnect_callback_set(client, on_disconnect);
  set_client(std::move(owner));
  return 0;
}

int mqtt_create(struct mosquitto* client, const broker_endpoint& endpoint) {
  const car_settings& s = car_settings_get();
  mosquitto_connect_callback_set(client, on_connect);
  mosquitto_message_callback_set(client, on_message);
  mosquitto_username_pw_set(client, s.broker_user.c_str(), s.broker_password.c_str());
  int rc = mqtt_link_tls(client);
  if (rc == MOSQ_ERR_SUCCESS) rc = mqtt_link_connect(client, endpoint.host.c_str(), endpoint.port, c_keepalive_s);
  if (rc != MOSQ_ERR_SUCCESS) {
    my_zlog_warn("Failed to connect to broker: %s", mosquitto_strerror(rc));
    return rc;
  }
  return 0;
}

int mqtt_cycle(struct mosquitto* client) {
  // Not the library's mosquitto_loop_forever: that one reconnects by itself,
  // to the same broker and after the same fixed pauses as every other
  // vehicle that lost it. This loop ends with the connection, and the
  // connection thread makes the next attempt: after a random pause, on the
  // next endpoint.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(c_connack_wait_s * car_settings_get().pause_scale));
  int rc = MOSQ_ERR_SUCCESS;
  while (rc == MOSQ_ERR_SUCCESS) {
    // Returns at least once a second, with or without traffic.
    rc = mosquitto_loop(client, -1, 1);
    if (rc == MOSQ_ERR_SUCCESS && !s_accepted && std::chrono::steady_clock::now() > deadline) {
      my_zlog_warn("broker did not answer the connection within %.0f s", c_connack_wait_s);
      rc = MOSQ_ERR_TIMEOUT;
    }
  }
  // The disconnect of mqtt_reconnect_stop is a clean end, as the library's
  // own loop reports it.
  if (stop_requested()) return MOSQ_ERR_SUCCESS;
  if (!s_accepted) mqtt_link_ended_unaccepted(rc);
  my_zlog_warn("mqtt loop error: %s", mosquitto_strerror(rc));
  return rc;
}

void mqtt_clean(struct mosquitto* client) {
  outbox_link_down();
  {
    // Clearing and destroying under the publish lock: a publisher either ran
    // before (on a live client) or finds no client.
    std::lock_guard lock(g_mosq_mutex);
    if (mosq.get() == client) {
      mosq.reset();
    } else if (client != nullptr) {
      mosquitto_destroy(client);
    }
  }
  my_zlog_notice("清理成功");
}

void on_connect(struct mosquitto* client, void*, int reason_code) {
  if (reason_code == 0) {
    my_zlog_debug("Connected to broker");
    s_accepted = true;
    mqtt_backoff_reset(s_backoff);
    // Clean start: the broker keeps nothing between connections, so every
    // accepted connection, on whichever node, subscribes anew.
    mosquitto_subscribe(client, nullptr, mqtt_topic_app2dev_number(), 0);
    mosquitto_subscribe(client, nullptr, mqtt_topic_ser2dev_number(), 0);
    outbox_link_up();
    return;
  }
  std::fprintf(stderr, "Connection failed with code %d\n", reason_code);
  my_zlog_fatal("Connection failed");
}

void on_message(struct mosquitto*, void*, const struct mosquitto_message* message) {
  // Called from C: nothing may escape. Nothing below throws by design; the
  // guard is the last line for what a handler might still let out.
  try {
    if (message == nullptr || message->payload == nullptr || message->payloadlen <= 0) return;
    if (message->payloadlen > c_message_max_bytes) {
      my_zlog_warn("mqtt message of %d bytes dropped (limit %d)", message->payloadlen, c_message_max_bytes);
      return;
    }
    const size_t len = static_cast<size_t>(message->payloadlen);
    std::unique_ptr<char[]> text(new (std::nothrow) char[len + 1]);
    if (!text) return;
    std::memcpy(text.get(), message->payload, len);
    // The terminator also ends the text at the first NUL inside the payload.
    text[len] = '\0';
    // Text after the first complete value is ignored (no end check).
    cjson_ptr root(cJSON_Parse(text.get()));
    if (!root) return;
    if (device_message_receive(root.get()) == 0) my_zlog_debug("进入设备接收mqtt");
  } catch (...) {
    my_zlog_error("mqtt message handler failed");
  }
}

void* thread_mqtt_reconnect(void*) {
  const car_settings& s = car_settings_get();
  mqtt_backoff_init(s_backoff, s.backoff_seed, s.backoff_jitter);
  s_endpoint = 0;
  if (mqtt_init() != 0) {
    my_zlog_fatal("mqtt_init failed");
    return nullptr;
  }
  outbox_attach(publish_for_outbox);
  request_worker_start();
  while (!stop_requested()) {
    if (!mosq) {
      mqtt_init();
      if (!mosq) {
        mqtt_clean(nullptr);
        my_zlog_error("Failed to create mosquitto client");
        retry_pause(mqtt_backoff_after_failure(s_backoff));
        continue;
      }
    }
    const broker_endpoint& endpoint = s.broker_endpoints[s_endpoint];
    // Every failed or lost connection moves on to the next node, round robin.
    s_endpoint = (s_endpoint + 1) % s.broker_endpoints.size();
    if (s.broker_endpoints.size() > 1) my_zlog_info("connecting to broker %s:%d", endpoint.host.c_str(), endpoint.port);
    g_mqtt_grc.store(mqtt_create(mosq.get(), endpoint));
    if (g_mqtt_grc.load() != 0) {
      my_zlog_warn("mqtt fail ...");
      mqtt_clean(mosq.get());
      retry_pause(mqtt_backoff_after_failure(s_backoff));
      continue;
    }
    if (stop_requested()) break;
    s_accepted = false;
    g_mqtt_grc.store(mqtt_cycle(mosq.get()));
    if (g_mqtt_grc.load() != 0) {
      my_zlog_warn("mqtt fail ...");
      mqtt_clean(mosq.get());
    }
    my_zlog_warn("mqtt disconnected ...");
    if (stop_requested()) break;
    // A lost connection waits only a little (the ladder starts again); one
    // the broker refused (a wrong password ends the loop at once) climbs the
    // ladder like a failed connect.
    retry_pause(s_accepted ? mqtt_backoff_after_loss(s_backoff) : mqtt_backoff_after_failure(s_backoff));
  }
  if (mosq) mqtt_clean(mosq.get());
  request_worker_stop();
  // Served: a thread started later runs until it is stopped in turn.
  std::lock_guard lock(s_stop_mutex);
  s_stop = false;
  return nullptr;
}

int mqtt_publish(const char* topic, const std::string& payload) {
  if (payload.size() > static_cast<size_t>(INT_MAX)) return MOSQ_ERR_PAYLOAD_SIZE;
  std::lock_guard lock(g_mosq_mutex);
  if (!mosq) return MOSQ_ERR_NO_CONN;
  return mosquitto_publish(mosq.get(), nullptr, topic, static_cast<int>(payload.size()), payload.data(), 0, false);
}

void mqtt_reconnect_stop() {
  {
    std::lock_guard lock(s_stop_mutex);
    s_stop = true;
  }
  s_stop_cv.notify_all();
  std::lock_guard lock(g_mosq_mutex);
  if (mosq) mosquitto_disconnect(mosq.get());
}
