#include "console/console_broker.h"

#include <cjson/cJSON.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "common/c_handles.h"
#include "common/cjson_handles.h"
#include "common/fresh_stamp.h"
#include "common/message_types.h"
#include "common/mqtt_backoff.h"
#include "common/settings.h"
#include "console/console_access.h"
#include "console/console_state.h"

namespace {

using client_ptr = c_handle<mosquitto, mosquitto_destroy>;

// Larger messages are no vehicle's: dropped unread.
constexpr int c_max_payload = 256 * 1024;
constexpr int c_keepalive_s = 30;
// What the console sends is about now: a broker or bridge that could not
// deliver it within this long drops it (MQTT 5 message expiry).
constexpr int c_expiry_s = 1;

// The newest probe token of every vehicle, for the end-to-end proof that
// drive and pin commands carry (common/fresh_stamp.h).
fresh_stamper& stamper() {
  static fresh_stamper s;
  return s;
}

struct topic_row {
  const char* prefix;
  void (*handle)(const std::string& device, const cJSON* root);
};

// Gives -1 unless head, a numeric message_type and an object body are all there, so the handlers
// test one number. The cJSON getters accept a null head, which lets the lookups run before the
// checks.
int message_type_of(const cJSON* root, const cJSON** body) {
  const cJSON* head = cJSON_GetObjectItemCaseSensitive(root, "head");
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(head, "message_type");
  *body = cJSON_GetObjectItemCaseSensitive(root, "body");
  return cJSON_IsObject(head) && cJSON_IsNumber(type) && cJSON_IsObject(*body) ? type->valueint : -1;
}

void on_heartbeat(const std::string& device, const cJSON* root) {
  const cJSON* body = nullptr;
  if (message_type_of(root, &body) == msg_number(msg::heartbeat)) state_heartbeat(device, body);
}

void on_angle(const std::string& device, const cJSON* root) {
  const cJSON* angle = cJSON_GetObjectItemCaseSensitive(root, "angle");
  if (cJSON_IsNumber(angle)) state_angle(device, angle->valuedouble);
}

// The device's own topic carries its replies, and its heartbeat a second time.
void on_reply(const std::string& device, const cJSON* root) {
  const cJSON* body = nullptr;
  const int type = message_type_of(root, &body);
  if (type > msg_number(msg::heartbeat)) state_reply(device, type, body);
}

// The first match wins and the empty prefix matches every topic, so its row must stay last.
// "dev2app/X1" goes to on_heartbeat with device "X1".
constexpr topic_row c_topics[] = {
    {"dev2app/", on_heartbeat},
    {"dev_rtinfo/", on_angle},
    {"", on_reply},
};


struct broker_link {
  std::mutex mutex;  // the client handle's life, and every publish on it
  client_ptr client;
  std::atomic<bool> connected{false};
  std::thread thread;  // the connection thread: connects, runs the loop, pauses
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stop = false;  // guarded by stop_mutex
  // Connection thread only (on_connect runs on it, inside the loop).
  mqtt_backoff backoff;
  bool accepted = false;  // the broker accepted the connection of this pass
};

broker_link& g() {
  static broker_link l;
  return l;
}

bool stop_requested() {
  std::lock_guard lock(g().stop_mutex);
  return g().stop;
}

// A stop request ends the pause early.
void pause_s(double seconds) {
  const auto pause = std::chrono::duration<double>(seconds * car_settings_get().pause_scale);
  std::unique_lock lock(g().stop_mutex);
  g().stop_cv.wait_for(lock, pause, [] { return g().stop; });
}

void on_connect(mosquitto* m, void*, int rc) {
  if (rc != 0) return;  // refused: the broker closes, and the pass ends as a failure
  g().accepted = true;
  mqtt_backoff_reset(g().backoff);
  // Clean start: every accepted connection, on whichever node, subscribes anew.
  for (const topic_row& row : c_topics) {
    const std::string filter = std::string(row.prefix) + "+";
    mosquitto_subscribe(m, nullptr, filter.c_str(), 0);
  }
  mosquitto_subscribe(m, nullptr, (std::string(c_probe_topic_prefix) + "+").c_str(), 0);
  // Commands go out only from here on: nothing waits inside a broker that
  // has not taken the session yet.
  g().connected = true;
  state_broker_connected(true);
}

void on_disconnect(mosquitto*, void*, int) {
  g().connected = false;
  state_broker_connected(false);
}

void on_message(mosquitto*, void*, const mosquitto_message* msg) {
  if (msg->payloadlen > c_max_payload || msg->topic == nullptr) return;
  try {
    broker_message(msg->topic, std::string(static_cast<const char*>(msg->payload), msg->payloadlen));
  } catch (...) {
    // Out of memory for one message: the next one may fare better.
  }
}

// One pass on one endpoint: the connection, then the loop until it ends.
void pass(mosquitto* m, const broker_endpoint& at) {
  g().accepted = false;
  // Not blocking: a node that does not answer at all (hung, or not a broker)
  // is left at the deadline below, as the controller leaves it, and a stop is not held up behind the system's connect timeout.
  if (mosquitto_connect_async(m, at.host.c_str(), at.port, c_keepalive_s) != MOSQ_ERR_SUCCESS) return;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(mqtt_attempt_wait_s(car_settings_get().pause_scale)));
  // Returns at least once a second (and by the deadline while the answer is
  // awaited), and at once when the page publishes or broker_stop disconnects.
  for (;;) {
    int wait_ms = 1000;
    if (!g().accepted) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count()));
    }
    if (mosquitto_loop(m, wait_ms, 1) != MOSQ_ERR_SUCCESS || stop_requested()) break;
  }
  // Also when the loop ended without the library's disconnect callback.
  if (g().connected.exchange(false)) state_broker_connected(false);
  mosquitto_disconnect(m);
}

// Not the library's own reconnect, which retries the same broker after the
// same fixed pauses as every other client that lost it: every endpoint of
// CAR_BROKER_HOST in turn, round robin, after the controller's jittered
// pauses.
void connection_thread(mosquitto* m) {
  const car_settings& s = car_settings_get();
  const bool tls = !s.broker_cafile.empty();
  size_t next = 0;
  while (!stop_requested()) {
    const broker_endpoint& at = s.broker_endpoints[next];
    next = (next + 1) % s.broker_endpoints.size();
    state_broker_set(at.host + ":" + std::to_string(at.port), tls);
    pass(m, at);
    if (stop_requested()) break;
    // A lost connection waits a little (the ladder starts again); a failed
    // or refused one climbs the ladder.
    pause_s(g().accepted ? mqtt_backoff_after_loss(g().backoff) : mqtt_backoff_after_failure(g().backoff));
  }
}

void property_list_free(mosquitto_property* list) { mosquitto_property_free_all(&list); }
using property_ptr = c_handle<mosquitto_property, property_list_free>;

// The properties of every publish, made once.
const mosquitto_property* expiry() {
  static const property_ptr list([] {
    mosquitto_property* p = nullptr;
    mosquitto_property_add_int32(&p, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, c_expiry_s);
    return p;
  }());
  return list.get();
}

}  // namespace

void broker_message(const std::string& topic, const std::string& payload) {
  if (fresh_stamper_heard(stamper(), topic, payload)) return;
  for (const topic_row& row : c_topics) {
    const std::string prefix = row.prefix;
    if (topic.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string device = topic.substr(prefix.size());
    if (!console_device_valid(device)) return;
    cjson_ptr root(cJSON_ParseWithLength(payload.data(), payload.size()));
    if (cJSON_IsObject(root.get())) row.handle(device, root.get());
    return;
  }
}

bool broker_start(std::string* why) {
  static const int init = mosquitto_lib_init();
  (void)init;
  const car_settings& s = car_settings_get();
  const bool tls = !s.broker_cafile.empty();
  state_broker_set(s.broker_endpoints.front().host + ":" + std::to_string(s.broker_endpoints.front().port), tls);

  // Unique on the broker, which drops the older of two clients with one ID.
  const std::string id = "car_console-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}() % 1000000);
  client_ptr client(mosquitto_new(id.c_str(), true, nullptr));
  if (!client) {
    *why = "cannot make a broker client";
    return false;
  }
  mosquitto* m = client.get();
  // The page's commands are published from the server's thread while the
  // connection thread runs the loop: in threaded mode a publish only queues
  // its packet and wakes the loop.
  mosquitto_threaded_set(m, true);
  // MQTT 5 for the message expiry of what it sends.
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_callback_set(m, on_connect);
  mosquitto_disconnect_callback_set(m, on_disconnect);
  mosquitto_message_callback_set(m, on_message);
  int rc = mosquitto_username_pw_set(m, s.broker_user.c_str(), s.broker_password.c_str());
  if (rc == MOSQ_ERR_SUCCESS && tls) {
    const bool cert = !s.broker_certfile.empty() && !s.broker_keyfile.empty();
    rc = mosquitto_tls_set(m, s.broker_cafile.c_str(), nullptr, cert ? s.broker_certfile.c_str() : nullptr,
                           cert ? s.broker_keyfile.c_str() : nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m, 1, "tlsv1.2", nullptr);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    *why = std::string("broker client: ") + mosquitto_strerror(rc);
    return false;
  }
  broker_link& l = g();
  {
    std::lock_guard lock(l.stop_mutex);
    l.stop = false;
  }
  mqtt_backoff_init(l.backoff, s.backoff_seed, s.backoff_jitter);
  {
    std::lock_guard lock(l.mutex);
    l.client = std::move(client);
  }
  try {
    l.thread = std::thread([m] {
      try {
        connection_thread(m);
      } catch (...) {
        // Out of memory in the loop: the console stays without the broker,
        // which the page shows.
      }
    });
  } catch (const std::system_error& e) {
    std::lock_guard lock(l.mutex);
    l.client.reset();
    *why = std::string("broker thread: ") + e.what();
    return false;
  }
  return true;
}

void broker_stop() {
  broker_link& l = g();
  if (!l.thread.joinable()) return;
  {
    std::lock_guard lock(l.stop_mutex);
    l.stop = true;
  }
  l.stop_cv.notify_all();
  {
    // Wakes the loop at once.
    std::lock_guard lock(l.mutex);
    if (l.client) mosquitto_disconnect(l.client.get());
  }
  l.thread.join();
  client_ptr client;
  {
    std::lock_guard lock(l.mutex);
    client = std::move(l.client);
  }
  l.connected = false;
}

send_result broker_send(const std::string& device, int message_type, const cJSON* body) {
  if (!access_type_allowed(message_type)) return send_result::refused_type;
  if (!console_device_valid(device) || !state_vehicle_known(device)) return send_result::unknown_vehicle;
  // The input behind the command is the page's request, taken now.
  const int64_t taken_ms = fresh_operator_ms();
  cjson_ptr envelope(cJSON_CreateObject());
  cJSON* head = cJSON_AddObjectToObject(envelope.get(), "head");
  cJSON_AddNumberToObject(head, "message_type", message_type);
  // Drive and pin commands carry the end-to-end proof once the vehicle's
  // first probe was heard; before, they go with the broker-hop proof only.
  if (message_moves(message_type)) fresh_stamper_stamp(stamper(), device, head, taken_ms);
  cJSON_AddItemToObject(envelope.get(), "body", cJSON_Duplicate(body, true));
  cjson_text text(cJSON_PrintUnformatted(envelope.get()));
  if (!text) return send_result::broker_down;
  const std::string topic = "app2dev/" + device;
  const int64_t now = console_monotonic_ns();
  std::lock_guard lock(g().mutex);
  if (!g().client || !g().connected) return send_result::broker_down;
  const int rc = mosquitto_publish_v5(g().client.get(), nullptr, topic.c_str(), static_cast<int>(strlen(text.get())),
                                      text.get(), 0, false, expiry());
  if (rc != MOSQ_ERR_SUCCESS) return send_result::broker_down;
  state_sent(device, message_type, body, now);
  return send_result::sent;
}
