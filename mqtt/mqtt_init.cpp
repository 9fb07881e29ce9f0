#include "mqtt/mqtt_init.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

#include "app/pthread_open.h"
#include "common/settings.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_backoff.h"
#include "mqtt/mqtt_infor_handle.h"
#include "mqtt/mqtt_link.h"
#include "mqtt/request_worker.h"

struct mosquitto* mosq = nullptr;
std::mutex g_mosq_mutex;

namespace {

constexpr int c_keepalive_s = 60;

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

void set_client(struct mosquitto* client) {
  std::lock_guard lock(g_mosq_mutex);
  mosq = client;
}

// Replies kept while no accepted connection is up. Lock order: s_reply_mutex,
// then g_mosq_mutex, then the library's own.
struct kept_reply {
  std::string topic;
  std::string payload;
  std::chrono::steady_clock::time_point kept_at;
};
constexpr size_t c_reply_keep_max = 16;
constexpr auto c_reply_keep_for = std::chrono::seconds(60);
std::mutex s_reply_mutex;
std::deque<kept_reply> s_kept_replies;  // oldest first; guarded by s_reply_mutex
bool s_connected = false;               // an accepted connection is up; guarded by s_reply_mutex

void set_connected(bool up) {
  std::lock_guard lock(s_reply_mutex);
  s_connected = up;
}

void drop_reply(const kept_reply& r, const char* why) {
  cjson_ptr root(cJSON_Parse(r.payload.c_str()));
  const cJSON* type = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "head"), "message_type");
  my_zlog_warn("reply %d on %s dropped: %s", cJSON_IsNumber(type) ? type->valueint : 0, r.topic.c_str(), why);
}

// Caller holds s_reply_mutex.
void drop_stale_replies(std::chrono::steady_clock::time_point now) {
  while (!s_kept_replies.empty() && now - s_kept_replies.front().kept_at > c_reply_keep_for) {
    drop_reply(s_kept_replies.front(), "kept 60 s without a broker connection");
    s_kept_replies.pop_front();
  }
}

// From on_connect, on the connection thread, which alone destroys the
// client: it is alive here without g_mosq_mutex. The publishes only queue
// their packets; the loop sends them once the callback has returned.
void publish_kept_replies(struct mosquitto* client) {
  std::lock_guard lock(s_reply_mutex);
  s_connected = true;
  drop_stale_replies(std::chrono::steady_clock::now());
  for (const kept_reply& r : s_kept_replies) {
    const int rc = mosquitto_publish(client, nullptr, r.topic.c_str(), static_cast<int>(r.payload.size()),
                                     r.payload.data(), 0, false);
    if (rc != MOSQ_ERR_SUCCESS) drop_reply(r, mosquitto_strerror(rc));
  }
  s_kept_replies.clear();
}

void on_disconnect(struct mosquitto*, void*, int) { set_connected(false); }

}  // namespace

int mqtt_init() {
  mosquitto_lib_init();
  struct mosquitto* client = mosquitto_new(nullptr, true, nullptr);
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
  set_client(client);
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
  int rc = MOSQ_ERR_SUCCESS;
  while (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop(client, -1, 1);
  // The disconnect of mqtt_reconnect_stop is a clean end, as the library's
  // own loop reports it.
  if (stop_requested()) return MOSQ_ERR_SUCCESS;
  my_zlog_warn("mqtt loop error: %s", mosquitto_strerror(rc));
  return rc;
}

void mqtt_clean(struct mosquitto* client) {
  set_connected(false);
  {
    // Clearing and destroying under the publish lock: a publisher either ran
    // before (on a live client) or finds no client.
    std::lock_guard lock(g_mosq_mutex);
    if (mosq == client) mosq = nullptr;
    if (client != nullptr) mosquitto_destroy(client);
  }
  mosquitto_lib_cleanup();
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
    publish_kept_replies(client);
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
  request_worker_start();
  while (!stop_requested()) {
    if (mosq == nullptr) {
      mqtt_init();
      if (mosq == nullptr) {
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
    g_mqtt_grc.store(mqtt_create(mosq, endpoint));
    if (g_mqtt_grc.load() != 0) {
      my_zlog_warn("mqtt fail ...");
      mqtt_clean(mosq);
      retry_pause(mqtt_backoff_after_failure(s_backoff));
      continue;
    }
    if (stop_requested()) break;
    s_accepted = false;
    g_mqtt_grc.store(mqtt_cycle(mosq));
    if (g_mqtt_grc.load() != 0) {
      my_zlog_warn("mqtt fail ...");
      mqtt_clean(mosq);
    }
    my_zlog_warn("mqtt disconnected ...");
    if (stop_requested()) break;
    // A lost connection waits only a little (the ladder starts again); one
    // the broker refused (a wrong password ends the loop at once) climbs the
    // ladder like a failed connect.
    retry_pause(s_accepted ? mqtt_backoff_after_loss(s_backoff) : mqtt_backoff_after_failure(s_backoff));
  }
  if (mosq != nullptr) mqtt_clean(mosq);
  request_worker_stop();
  // Served: a thread started later runs until it is stopped in turn.
  std::lock_guard lock(s_stop_mutex);
  s_stop = false;
  return nullptr;
}

int mqtt_publish(const char* topic, const std::string& payload) {
  if (payload.size() > static_cast<size_t>(INT_MAX)) return MOSQ_ERR_PAYLOAD_SIZE;
  std::lock_guard lock(g_mosq_mutex);
  if (mosq == nullptr) return MOSQ_ERR_NO_CONN;
  return mosquitto_publish(mosq, nullptr, topic, static_cast<int>(payload.size()), payload.data(), 0, false);
}

int mqtt_publish_reply(const char* topic, const std::string& payload) {
  std::lock_guard lock(s_reply_mutex);
  if (s_connected) {
    const int rc = mqtt_publish(topic, payload);
    if (rc == MOSQ_ERR_SUCCESS) return rc;
  }
  drop_stale_replies(std::chrono::steady_clock::now());
  if (s_kept_replies.size() >= c_reply_keep_max) {
    drop_reply(s_kept_replies.front(), "too many replies kept without a broker connection");
    s_kept_replies.pop_front();
  }
  s_kept_replies.push_back({topic, payload, std::chrono::steady_clock::now()});
  return MOSQ_ERR_NO_CONN;
}

void mqtt_reconnect_stop() {
  {
    std::lock_guard lock(s_stop_mutex);
    s_stop = true;
  }
  s_stop_cv.notify_all();
  std::lock_guard lock(g_mosq_mutex);
  if (mosq != nullptr) mosquitto_disconnect(mosq);
}
