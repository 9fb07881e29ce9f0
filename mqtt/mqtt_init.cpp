#include "mqtt/mqtt_init.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <utility>

#include "blackbox/blackbox.h"
#include "blackbox/blackbox_mask.h"
#include "common/c_handles.h"
#include "common/cjson_handles.h"
#include "common/message_types.h"
#include "common/mqtt_backoff.h"
#include "common/settings.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_fresh.h"
#include "mqtt/mqtt_link.h"
#include "services/outbox.h"

namespace {

using mosq_ptr = c_handle<struct mosquitto, mosquitto_destroy>;

// The client and its lock. The handle is empty while no client exists; only
// the connection thread creates and destroys it. Every change of the owner
// (and with it the destroy) and every publish happen under the lock; the
// connection thread may read the handle without it because it is the only
// writer.
struct client_slot {
  std::mutex mutex;
  mosq_ptr handle;
};
client_slot s_client;

// Set once at start, before the connection thread starts; read only.
mqtt_attachment s_attached;

// The library is set up once for the process and never released: a client
// made by a connection thread started later (tests do) needs it again, and
// its own clean-up is left to the process's end.
std::once_flag s_library_once;

// The broker's side of noticing a dead vehicle (it drops one silent for one
// and a half times this); the vehicle notices a silent broker by its probes
// (mqtt/mqtt_fresh.h). Their acknowledgements are the only packets a
// standing car receives: a keepalive shorter than the rest period would add
// the library's pings to them.
constexpr int c_keepalive_s = 10;
static_assert(std::chrono::seconds{c_keepalive_s} > c_probe_period_rest + c_link_silent / 4,
              "the rest probes' acknowledgements must come within the keepalive");

// Connection thread only (on_connect runs on it too, inside the loop).
mqtt_backoff s_backoff;
size_t s_endpoint = 0;    // index into the settings' broker endpoints
bool s_accepted = false;  // the broker accepted the connection of this pass
std::chrono::steady_clock::time_point s_attempt_deadline{};  // of this pass's acceptance
double s_attempt_wait_s = 0;  // how long that deadline gives, in seconds
fresh_link s_fresh;
std::string s_probe_topic;  // "dev_probe/<ID>"
std::string s_endpoint_text;  // "host:port" of this pass, for the black box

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
  std::lock_guard lock(s_client.mutex);
  s_client.handle = std::move(client);
}

// The outbox's sink: replies and heartbeats reach the client here.
bool publish_for_outbox(const char* topic, const std::string& payload) {
  return mqtt_publish(topic, payload) == MOSQ_ERR_SUCCESS;
}

void on_disconnect(struct mosquitto*, void*, int) { outbox_link_down(); }

// A QoS 1 publish on a topic of the vehicle's own: its acknowledgement is the
// hop proof, its token the operators' end-to-end proof.
void send_probe(struct mosquitto* client) {
  int mid = 0;
  const auto now = fresh_clock::now();
  const std::string payload = fresh_probe_payload(fresh_token_issue(s_fresh, now));
  if (mosquitto_publish(client, &mid, s_probe_topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                        false) == MOSQ_ERR_SUCCESS)
    fresh_probe_sent(s_fresh, mid, now);
}

void on_publish(struct mosquitto*, void*, int mid) { fresh_probe_acked(s_fresh, mid, fresh_clock::now()); }

// Tells the operators, on the vehicle's own topic, that commands are being
// refused as not fresh, and why; at most once per c_notice_gap. Not kept
// while the link is down: it is about now.
void send_notice_if_due(fresh_clock::time_point now) {
  if (!fresh_notice_due(s_fresh, now)) return;
  const fresh_notice n = fresh_notice_take(s_fresh, now);
  mqtt_publish(s_attached.own_topic.c_str(), fresh_notice_payload(s_fresh, n));
}

// The broker sends no retained message on these: one kept from minutes ago
// is no command given now.
void subscribe_commands(struct mosquitto* client, const char* topic) {
  mosquitto_subscribe_v5(client, nullptr, topic, 0, MQTT_SUB_OPT_SEND_RETAIN_NEVER, nullptr);
}

void record_drop(int message_type, const char* reason) {
  blackbox::record(blackbox::kind::dispatch, message_type, static_cast<int>(blackbox::verdict::dropped), 0, 0, reason);
}

void record_link(blackbox::link_event event, int code, const char* reason) {
  blackbox::record(blackbox::kind::link, static_cast<int>(event), code, 0, 0, s_endpoint_text, reason);
}

// The freshness verdict of an inbound message (not one the broker kept).
fresh_verdict freshness_of(const cJSON* root, int message_type) {
  fresh_claim claim;
  const cJSON* head = cJSON_GetObjectItem(root, "head");
  const fresh_claim_state state = fresh_claim_of(head, &claim);
  const bool moving = message_moves(message_type);
  const fresh_verdict v = fresh_admit(s_fresh, state, claim, moving, fresh_clock::now());
  if (v.ok) {
    if (s_fresh.stale_run != 0) {
      my_zlog_warn("mqtt: %u messages that were not proved fresh dropped", s_fresh.stale_run);
      s_fresh.stale_run = 0;
    }
    return v;
  }
  if (s_fresh.stale_run++ != 0) return v;
  const long long window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(s_fresh.window).count();
  switch (v.why) {
    case fresh_refusal::no_proof:
      my_zlog_warn("mqtt message of type %d dropped: CAR_FRESH_REQUIRE=1 and it carries no end-to-end proof",
                   message_type);
      break;
    case fresh_refusal::unknown_token:
      my_zlog_warn("mqtt message of type %d dropped: not proved fresh (token %u was not issued by this run)",
                   message_type, claim.token);
      break;
    case fresh_refusal::bad_proof:
      my_zlog_warn("mqtt message of type %d dropped: not proved fresh (head.fresh is malformed)", message_type);
      break;
    default:
      if (v.proof == fresh_proof::end_to_end && v.bound_ms >= 0) {
        my_zlog_warn("mqtt message of type %d dropped: not proved fresh (its input may be %lld ms old, window %lld ms)",
                     message_type, static_cast<long long>(v.bound_ms), window_ms);
      } else if (v.proof == fresh_proof::end_to_end) {
        my_zlog_warn("mqtt message of type %d dropped: not proved fresh (its token is older than any window)",
                     message_type);
      } else if (s_fresh.proved) {
        my_zlog_warn("mqtt message of type %d dropped: not proved fresh (the newest answered probe went %lld ms ago)",
                     message_type, static_cast<long long>(v.bound_ms));
      } else {
        my_zlog_warn("mqtt message of type %d dropped: not proved fresh (no probe answered yet)", message_type);
      }
  }
  return v;
}

// The drop record's reason for a refused verdict; the replay takes every
// reason starting "not proved fresh" as the verdict.
const char* refusal_reason(fresh_refusal why) {
  switch (why) {
    case fresh_refusal::no_proof: return "not proved fresh: no end-to-end proof, which is required";
    case fresh_refusal::unknown_token: return "not proved fresh: unknown token";
    case fresh_refusal::bad_proof: return "not proved fresh: malformed proof";
    default: return "not proved fresh";
  }
}

}  // namespace

void mqtt_attach(mqtt_attachment attachment) { s_attached = std::move(attachment); }

const cJSON* message_type_member(const cJSON* root) {
  const cJSON* head = cJSON_GetObjectItem(root, "head");
  const cJSON* type = cJSON_IsObject(head) ? cJSON_GetObjectItem(head, "message_type") : nullptr;
  return cJSON_IsNumber(type) ? type : nullptr;
}

int device_message_type(const cJSON* root) {
  const cJSON* type = message_type_member(root);
  return type != nullptr ? type->valueint : -1;
}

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
  // inversion with the client's lock.
  mosquitto_threaded_set(client, true);
  // Tells the reply queue that the connection is gone; also for the
  // library's own reconnections, which on_connect reports when they succeed.
  mosquitto_disconnect_callback_set(client, on_disconnect);
  mosquitto_publish_callback_set(client, on_publish);
  set_client(std::move(owner));
  return 0;
}

int mqtt_create(struct mosquitto* client, const broker_endpoint& endpoint) {
  const car_settings& s = car_settings_get();
  mosquitto_connect_callback_set(client, on_connect);
  mosquitto_message_callback_set(client, on_message);
  mosquitto_username_pw_set(client, s.broker_user.c_str(), s.broker_password.c_str());
  // Without a deadline a node that drops packets holds the attempt for the
  // kernel's SYN retries (over two minutes), and one that takes the
  // connection and never answers (hung, or not a broker) holds it for good.
  s_attempt_wait_s = mqtt_attempt_wait_s(s.pause_scale);
  s_attempt_deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(s_attempt_wait_s));
  fresh_link_start(s_fresh);
  int rc = mqtt_link_tls(client);
  if (rc == MOSQ_ERR_SUCCESS)
    rc = mqtt_link_connect(client, endpoint.host.c_str(), endpoint.port, c_keepalive_s, s_attempt_deadline);
  if (rc == MOSQ_ERR_TIMEOUT) {
    char why[64];
    std::snprintf(why, sizeof why, "no answer within %.0f s", s_attempt_wait_s);
    my_zlog_warn("Failed to connect to broker: %s", why);
    record_link(blackbox::link_event::failed, rc, why);
    return rc;
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    my_zlog_warn("Failed to connect to broker: %s", mosquitto_strerror(rc));
    record_link(blackbox::link_event::failed, rc, mosquitto_strerror(rc));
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
  while (rc == MOSQ_ERR_SUCCESS) {
    // Returns at least once a second, with or without traffic, and when the
    // next probe is due or the oldest one's answer is overdue.
    int timeout_ms = 1000;
    if (s_accepted) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(fresh_next_wake(s_fresh) - fresh_clock::now());
      timeout_ms = static_cast<int>(std::clamp<long long>(wait.count(), 0, 1000));
    }
    rc = mosquitto_loop(client, timeout_ms, 1);
    if (rc != MOSQ_ERR_SUCCESS) break;
    const auto now = fresh_clock::now();
    if (!s_accepted) {
      if (std::chrono::steady_clock::now() > s_attempt_deadline) {
        char line[80];
        std::snprintf(line, sizeof line, "broker did not answer the connection within %.0f s", s_attempt_wait_s);
        my_zlog_warn("%s", line);
        record_link(blackbox::link_event::failed, MOSQ_ERR_TIMEOUT, ("the " + std::string(line)).c_str());
        rc = MOSQ_ERR_TIMEOUT;
      }
      continue;
    }
    // The broker answers every probe at once; one unanswered this long means
    // nothing gets through (the kernel would retry for minutes).
    if (const auto waited = fresh_oldest_wait(s_fresh, now); waited >= c_link_silent) {
      my_zlog_warn("broker link silent: no answer to a probe for %.1f s; dropping the connection",
                   std::chrono::duration<double>(waited).count());
      record_link(blackbox::link_event::lost, MOSQ_ERR_KEEPALIVE, "link silent: no answer to a probe for 4 s");
      rc = MOSQ_ERR_KEEPALIVE;
      break;
    }
    if (fresh_probe_due(s_fresh, now)) send_probe(client);
    send_notice_if_due(now);
  }
  // The disconnect of mqtt_reconnect_stop is a clean end, as the library's
  // own loop reports it.
  if (stop_requested()) return MOSQ_ERR_SUCCESS;
  if (!s_accepted) mqtt_link_ended_unaccepted(rc);
  my_zlog_warn("mqtt loop error: %s", mosquitto_strerror(rc));
  if (s_accepted && rc != MOSQ_ERR_KEEPALIVE) record_link(blackbox::link_event::lost, rc, mosquitto_strerror(rc));
  return rc;
}

void mqtt_clean(struct mosquitto* client) {
  outbox_link_down();
  {
    // Clearing and destroying under the publish lock: a publisher either ran
    // before (on a live client) or finds no client.
    std::lock_guard lock(s_client.mutex);
    if (s_client.handle.get() == client) {
      s_client.handle.reset();
    } else if (client != nullptr) {
      mosquitto_destroy(client);
    }
  }
  my_zlog_notice("清理成功");
}

void on_connect(struct mosquitto* client, void*, int reason_code) {
  if (reason_code == 0) {
    my_zlog_debug("Connected to broker");
    record_link(blackbox::link_event::connected, 0, "");
    s_accepted = true;
    mqtt_backoff_reset(s_backoff);
    // The first probe goes before the subscriptions: the broker takes it
    // first, so its acknowledgement arrives before anything they bring, and
    // the first command is proved fresh.
    send_probe(client);
    // Clean start: the broker keeps nothing between connections, so every
    // accepted connection, on whichever node, subscribes anew.
    for (const std::string& topic : s_attached.command_topics) subscribe_commands(client, topic.c_str());
    outbox_link_up();
    return;
  }
  std::fprintf(stderr, "Connection failed with code %d\n", reason_code);
  record_link(blackbox::link_event::refused, reason_code, mosquitto_reason_string(reason_code));
  my_zlog_fatal("Connection failed");
}

namespace {

void inbound(const char* topic, const void* payload, int payloadlen, bool retain, const bool* fresh) {
  const uint8_t retained = retain ? blackbox::flag_retained : 0;
  if (payloadlen > c_message_max_bytes) {
    my_zlog_warn("mqtt message of %d bytes dropped (limit %d)", payloadlen, c_message_max_bytes);
    blackbox::inbound(payloadlen, topic, {}, retained | blackbox::flag_truncated);
    record_drop(-1, "larger than 64 KiB");
    return;
  }
  const size_t len = static_cast<size_t>(payloadlen);
  std::unique_ptr<char[]> text(new (std::nothrow) char[len + 1]);
  if (!text) return;
  std::memcpy(text.get(), payload, len);
  // The terminator also ends the text at the first NUL inside the payload.
  text[len] = '\0';
  // Text after the first complete value is ignored (no end check).
  cjson_ptr root(cJSON_Parse(text.get()));
  // Recorded as it came (a payload that may hold a secret masked), before
  // anything is made of it.
  uint8_t flags = retained;
  std::string masked;
  const std::string_view kept =
      blackbox::payload_for_record(std::string_view(text.get(), len), root.get(), &flags, &masked);
  const int message_type = root ? device_message_type(root.get()) : -1;
  // Decided before the record, which carries the proof and its bound: the
  // replay gives its recorded verdict instead.
  fresh_verdict v;
  const bool judged = root && !retain && fresh == nullptr;
  if (judged) v = freshness_of(root.get(), message_type);
  if (fresh != nullptr) v.ok = *fresh;
  blackbox::inbound(payloadlen, topic, kept, flags, judged ? static_cast<int>(v.proof) : 0,
                    judged ? static_cast<int>(std::clamp<int64_t>(v.bound_ms, -1, INT_MAX)) : 0);
  if (!root) {
    if (retain) my_zlog_warn("mqtt retained message dropped");
    record_drop(-1, "not JSON");
    return;
  }
  if (retain) {
    record_drop(message_type, "retained");
    my_zlog_warn("mqtt retained message of type %d on %s dropped: only commands sent now are carried out",
                 message_type, topic);
    return;
  }
  if (!v.ok) {
    record_drop(message_type, refusal_reason(v.why));
    return;
  }
  if (s_attached.deliver != nullptr && s_attached.deliver(root.get()) == 0) my_zlog_debug("进入设备接收mqtt");
}

}  // namespace

void on_message(struct mosquitto*, void*, const struct mosquitto_message* message) {
  // Called from C: nothing may escape. Nothing below throws by design; the
  // guard is the last line for what a handler might still let out.
  try {
    if (message == nullptr || message->payload == nullptr || message->payloadlen <= 0) return;
    inbound(message->topic != nullptr ? message->topic : "", message->payload, message->payloadlen, message->retain,
            nullptr);
  } catch (...) {
    my_zlog_error("mqtt message handler failed");
  }
}

void mqtt_replay_message(const char* topic, const std::string& payload, bool retain, bool fresh) {
  try {
    if (payload.empty() || payload.size() > static_cast<size_t>(INT_MAX)) return;
    inbound(topic, payload.data(), static_cast<int>(payload.size()), retain, &fresh);
  } catch (...) {
    my_zlog_error("mqtt message handler failed");
  }
}

void* thread_mqtt_reconnect(void*) {
  const car_settings& s = car_settings_get();
  mqtt_backoff_init(s_backoff, s.backoff_seed, s.backoff_jitter);
  s_endpoint = 0;
  s_probe_topic = std::string(c_probe_topic_prefix) + s_attached.own_topic;
  fresh_link_setup(s_fresh, std::chrono::milliseconds(s.fresh_window_ms), s.fresh_require, std::random_device{}(),
                   fresh_clock::now());
  if (mqtt_init() != 0) {
    my_zlog_fatal("mqtt_init failed");
    return nullptr;
  }
  outbox_attach(publish_for_outbox);
  if (s_attached.worker_start != nullptr) s_attached.worker_start();
  mosq_ptr& mosq = s_client.handle;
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
    s_endpoint_text = endpoint.host + ":" + std::to_string(endpoint.port);
    // Every failed or lost connection moves on to the next node, round robin.
    s_endpoint = (s_endpoint + 1) % s.broker_endpoints.size();
    if (s.broker_endpoints.size() > 1) my_zlog_info("connecting to broker %s:%d", endpoint.host.c_str(), endpoint.port);
    if (mqtt_create(mosq.get(), endpoint) != 0) {
      my_zlog_warn("mqtt fail ...");
      mqtt_clean(mosq.get());
      retry_pause(mqtt_backoff_after_failure(s_backoff));
      continue;
    }
    if (stop_requested()) break;
    s_accepted = false;
    if (mqtt_cycle(mosq.get()) != 0) {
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
  if (s_attached.worker_stop != nullptr) s_attached.worker_stop();
  s_fresh = fresh_link{};
  // Served: a thread started later runs until it is stopped in turn.
  std::lock_guard lock(s_stop_mutex);
  s_stop = false;
  return nullptr;
}

int mqtt_publish(const char* topic, const std::string& payload) {
  if (payload.size() > static_cast<size_t>(INT_MAX)) return MOSQ_ERR_PAYLOAD_SIZE;
  std::lock_guard lock(s_client.mutex);
  if (!s_client.handle) return MOSQ_ERR_NO_CONN;
  return mosquitto_publish(s_client.handle.get(), nullptr, topic, static_cast<int>(payload.size()), payload.data(), 0,
                           false);
}

void mqtt_reconnect_stop() {
  {
    std::lock_guard lock(s_stop_mutex);
    s_stop = true;
  }
  s_stop_cv.notify_all();
  std::lock_guard lock(s_client.mutex);
  if (s_client.handle) mosquitto_disconnect(s_client.handle.get());
}
