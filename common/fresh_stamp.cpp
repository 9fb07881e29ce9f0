/*
 * Builds and parses the JSON of tokens and claims, and keeps the memory of heard tokens from which
 * commands are stamped. A probe passes through fresh_stamper_heard, which parses its token and
 * files it under the vehicle with the time it was heard. fresh_stamper_stamp later picks a token
 * by time and writes it into a command's head, where fresh_claim_of reads it back. The map and the
 * count of probes are used under the stamper's mutex; the clock name is const and needs no lock.
 */
#include "common/fresh_stamp.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "common/cjson_handles.h"

namespace {

// Whole numbers a double holds exactly.
constexpr double c_exact_max = 9007199254740992.0;  // 2^53

// Accepts null, so callers can pass a failed lookup straight in. The range is checked before any
// cast, since converting a double that does not fit the integer type is undefined. 1.5 fails
// because its floor is 1.
bool whole_in(const cJSON* n, double max) {
  if (!cJSON_IsNumber(n)) return false;
  const double v = n->valuedouble;
  return std::isfinite(v) && v >= 0 && v <= max && v == std::floor(v);
}

}  // namespace

fresh_raw_clock::time_point fresh_raw_clock::now() noexcept {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return time_point(duration(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec));
}

std::string fresh_probe_payload(uint32_t token) {
  char text[32];
  std::snprintf(text, sizeof text, "{\"token\":%u}", static_cast<unsigned>(token));
  return text;
}

std::optional<uint32_t> fresh_probe_token(std::string_view payload) {
  if (payload.empty() || payload.size() > 1024) return std::nullopt;
  cjson_ptr root(cJSON_ParseWithLength(payload.data(), payload.size()));
  const cJSON* token = cJSON_IsObject(root.get()) ? cJSON_GetObjectItemCaseSensitive(root.get(), "token") : nullptr;
  if (!whole_in(token, 4294967295.0)) return std::nullopt;
  return static_cast<uint32_t>(token->valuedouble);
}

fresh_claim_state fresh_claim_of(const cJSON* head, fresh_claim* out) {
  const cJSON* fresh = cJSON_IsObject(head) ? cJSON_GetObjectItem(head, "fresh") : nullptr;
  // A JSON null under "fresh" is still an item, so it counts as malformed, not absent.
  if (fresh == nullptr) return fresh_claim_state::absent;
  const cJSON* token = cJSON_GetObjectItem(fresh, "token");
  const cJSON* sent = cJSON_GetObjectItem(fresh, "sent");
  const cJSON* clock = cJSON_GetObjectItem(fresh, "clock");
  // 2^53 itself is refused because 2^53 + 1 rounds to the same double when parsed.
  if (!cJSON_IsObject(fresh) || !whole_in(token, 4294967295.0) || !whole_in(sent, c_exact_max - 1) ||
      !cJSON_IsString(clock) || clock->valuestring == nullptr)
    return fresh_claim_state::malformed;
  const std::string_view name(clock->valuestring);
  if (name.empty() || name.size() > c_fresh_clock_max) return fresh_claim_state::malformed;
  // Written only after every check has passed: *out is untouched when the claim is absent or
  // malformed.
  out->token = static_cast<uint32_t>(token->valuedouble);
  out->sent_ms = static_cast<int64_t>(sent->valuedouble);
  out->clock.assign(name);
  return fresh_claim_state::valid;
}

bool fresh_claim_add(cJSON* head, const fresh_claim& claim) {
  if (!cJSON_IsObject(head) || cJSON_GetObjectItem(head, "fresh") != nullptr) return false;
  cjson_ptr fresh(cJSON_CreateObject());
  if (!fresh || cJSON_AddNumberToObject(fresh.get(), "token", static_cast<double>(claim.token)) == nullptr ||
      cJSON_AddNumberToObject(fresh.get(), "sent", static_cast<double>(claim.sent_ms)) == nullptr ||
      cJSON_AddStringToObject(fresh.get(), "clock", claim.clock.c_str()) == nullptr)
    return false;
  if (!cJSON_AddItemToObject(head, "fresh", fresh.get())) return false;
  // head owns the object now; keeping it in the handle would free it twice.
  fresh.release();
  return true;
}

int64_t fresh_operator_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(fresh_raw_clock::now().time_since_epoch()).count();
}

std::string fresh_clock_name_new() {
  std::random_device rd;
  char text[20];
  std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(rd()), static_cast<unsigned>(rd()));
  return text;
}

bool fresh_stamper_heard(fresh_stamper& s, std::string_view topic, std::string_view payload, int64_t heard_ms) {
  const std::string_view prefix(c_probe_topic_prefix);
  if (topic.substr(0, prefix.size()) != prefix || topic.size() == prefix.size()) return false;
  const auto token = fresh_probe_token(payload);
  if (!token) return false;
  std::string vehicle(topic.substr(prefix.size()));
  std::lock_guard lock(s.mutex);
  // Only a vehicle not yet known evicts another, and begin() of an unordered map is an arbitrary
  // entry, not the oldest.
  if (s.newest.size() >= c_stamper_vehicles_max && s.newest.find(vehicle) == s.newest.end())
    s.newest.erase(s.newest.begin());
  auto& kept = s.newest[std::move(vehicle)];
  // The shift must come before the overwrite. Token 7 heard at 100, then 8 at 200, leaves {8,
  // 200}, {7, 100}: a command sent at 150 gets 7, one sent at 250 gets 8, one sent at 50 none.
  kept[1] = kept[0];
  kept[0] = {*token, heard_ms};
  ++s.heard;
  return true;
}

std::optional<uint32_t> fresh_stamper_token(fresh_stamper& s, const std::string& vehicle, int64_t sent_ms) {
  std::lock_guard lock(s.mutex);
  const auto it = s.newest.find(vehicle);
  if (it == s.newest.end()) return std::nullopt;
  // A slot never filled has heard_ms 0 and token 0: a clock reading of 0 is
  // no time anything was heard.
  for (const fresh_heard& h : it->second)
    if (h.heard_ms != 0 && h.heard_ms <= sent_ms) return h.token;
  return std::nullopt;
}

bool fresh_stamper_stamp(fresh_stamper& s, const std::string& vehicle, cJSON* head, int64_t sent_ms) {
  const auto token = fresh_stamper_token(s, vehicle, sent_ms);
  if (!token) return false;
  return fresh_claim_add(head, {*token, sent_ms, s.clock});
}
