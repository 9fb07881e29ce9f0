/*
 * Builds JSON envelopes and hands them to one attached sink, holding back replies that could not
 * be sent. A caller gets a root from envelope_new, fills its body, prints it with envelope_text
 * and passes the text to envelope_publish. Publishing, keeping and the flush in outbox_link_up
 * share one lock, so a new message cannot overtake the kept replies while they go out.
 */
#include "services/outbox.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "modules/logger/mylog.h"

namespace {

// Lock order: the outbox's lock, then whatever the sink takes (the client's
// lock, then the library's own).
struct kept_reply {
  std::string topic;
  std::string payload;
  std::chrono::steady_clock::time_point kept_at;
};
constexpr size_t c_reply_keep_max = 16;
constexpr auto c_reply_keep_for = std::chrono::seconds(60);

struct outbox_state {
  std::mutex lock;
  outbox_sink sink = nullptr;           // guarded by lock
  std::deque<kept_reply> kept_replies;  // oldest first; guarded by lock
  // An accepted connection is up: written under lock (with the replies it
  // sends or keeps), read without it by those who only ask.
  std::atomic<bool> link_up{false};
};
outbox_state s_outbox;

void drop_reply(const kept_reply& r, const char* why) {
  cjson_ptr root(cJSON_Parse(r.payload.c_str()));
  const cJSON* type = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "head"), "message_type");
  my_zlog_warn("reply %d on %s dropped: %s", cJSON_IsNumber(type) ? type->valueint : 0, r.topic.c_str(), why);
}

// Caller holds s_outbox.lock.
void drop_stale_replies(std::chrono::steady_clock::time_point now) {
  // Entries are in order of age, so the loop can stop at the first one young enough; one aged
  // exactly 60 s still stays.
  while (!s_outbox.kept_replies.empty() && now - s_outbox.kept_replies.front().kept_at > c_reply_keep_for) {
    drop_reply(s_outbox.kept_replies.front(), "kept 60 s without a broker connection");
    s_outbox.kept_replies.pop_front();
  }
}

// Caller holds s_outbox.lock.
bool send_now(const char* topic, const std::string& payload) {
  // The sink runs with the lock held, so it must not call back into a function here that takes it:
  // std::mutex is not recursive.
  return s_outbox.link_up.load() && s_outbox.sink != nullptr && s_outbox.sink(topic, payload);
}

// Caller holds s_outbox.lock.
void keep_reply(const char* topic, const std::string& payload) {
  // Expired replies go first, so a live one is pushed out only when 16 live ones remain.
  drop_stale_replies(std::chrono::steady_clock::now());
  if (s_outbox.kept_replies.size() >= c_reply_keep_max) {
    drop_reply(s_outbox.kept_replies.front(), "too many replies kept without a broker connection");
    s_outbox.kept_replies.pop_front();
  }
  s_outbox.kept_replies.push_back({topic, payload, std::chrono::steady_clock::now()});
}

}  // namespace

void outbox_attach(outbox_sink sink) {
  std::lock_guard lock(s_outbox.lock);
  s_outbox.sink = sink;
}

void outbox_link_up() {
  std::lock_guard lock(s_outbox.lock);
  // Set before the loop, since send_now refuses everything while this is false.
  s_outbox.link_up.store(true);
  drop_stale_replies(std::chrono::steady_clock::now());
  for (const kept_reply& r : s_outbox.kept_replies) {
    // A reply refused here is not kept for another connection: the clear below removes it too.
    if (!send_now(r.topic.c_str(), r.payload)) drop_reply(r, "the connection refused it");
  }
  s_outbox.kept_replies.clear();
}

void outbox_link_down() {
  std::lock_guard lock(s_outbox.lock);
  s_outbox.link_up.store(false);
}

bool outbox_link_is_up() { return s_outbox.link_up.load(); }

cjson_ptr envelope_new(cJSON** body) {
  cjson_ptr root(cJSON_CreateObject());
  *body = cJSON_AddObjectToObject(root.get(), "body");
  return root;
}

std::string envelope_text(cJSON* root, int message_type, envelope_print print) {
  cJSON* head = cJSON_AddObjectToObject(root, "head");
  // An empty string signals failure, which envelope_publish turns into false without sending.
  if (head == nullptr || cJSON_AddNumberToObject(head, "message_type", message_type) == nullptr) return {};
  cjson_text printed(print == envelope_print::indented ? cJSON_Print(root) : cJSON_PrintUnformatted(root));
  return printed ? std::string(printed.get()) : std::string();
}

bool envelope_publish(const std::string& text, std::initializer_list<const char*> topics, outbound kind,
                      const std::string* shown) {
  if (text.empty()) return false;
  my_zlog_debug("%s", (shown != nullptr ? *shown : text).c_str());
  std::lock_guard lock(s_outbox.lock);
  bool all_now = true;
  for (const char* topic : topics) {
    if (send_now(topic, text)) continue;
    all_now = false;
    // Kept per topic: if the first of two topics fails and the second succeeds, only the first is
    // sent again later.
    if (kind == outbound::reply) keep_reply(topic, text);
  }
  return all_now;
}
