// The end-to-end proof of a command's freshness, as it travels: both ends of
// it live here, the lowest layer the vehicle and our operators (the bench
// console, the benchmarks) share, so there is one wire format.
//
// The vehicle's probes on "dev_probe/<ID>" carry a token, {"token":N}: N is a
// per-process random 32-bit base plus a counter, so a token of an earlier run
// is never one the vehicle knows. An operator follows the probes of the
// vehicles it drives and stamps each command's head with the newest token it
// heard, its own clock's reading when it took the input, and the name of
// that clock:
//
//   {"head":{"message_type":3,"fresh":{"token":N,"sent":MS,"clock":"TAG"}},"body":{...}}
//
// MS is milliseconds of the operator's monotonic clock (any origin), TAG a
// random name of that clock, new for every operator process, 1 to 32
// characters. Nothing else in the message changes: a peer that knows only
// the message shapes without "fresh" reads it as before. How the vehicle
// bounds the command's age from it is in mqtt/mqtt_fresh.h.
//
// Both ends time the proof on CLOCK_MONOTONIC_RAW: the plain monotonic clock
// is slewed by time synchronisation (chrony slews at up to 8 %), the raw one
// runs at the oscillator's rate, which the vehicle's drift allowance covers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct cJSON;

inline constexpr const char* c_probe_topic_prefix = "dev_probe/";
inline constexpr size_t c_fresh_clock_max = 32;  // characters of a clock's name
// The vehicle's reply when commands are refused as not fresh, on "<ID>", is
// the freshness notice of common/message_types.h:
// {"body":{"refused":N,"reason":"stale","round_trip_ms":R,"window_ms":W},"head":{"message_type":<fresh_notice>}}

// CLOCK_MONOTONIC_RAW as a std::chrono clock.
struct fresh_raw_clock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<fresh_raw_clock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// A probe's payload, and the token of one (nothing for a payload that is no
// {"token":N} with N a whole number 0..2^32-1; other members are ignored).
std::string fresh_probe_payload(uint32_t token);
std::optional<uint32_t> fresh_probe_token(std::string_view payload);

// What a command's head claims.
struct fresh_claim {
  uint32_t token = 0;
  int64_t sent_ms = 0;
  std::string clock;
};
enum class fresh_claim_state { absent, valid, malformed };
// Reads head's "fresh" member (its name, like every inbound member's, in any
// letter case). malformed: a "fresh" member that is not an object of a token
// 0..2^32-1, a whole non-negative sent below 2^53 and a clock name of 1..32
// characters.
fresh_claim_state fresh_claim_of(const cJSON* head, fresh_claim* out);
// Adds the claim to head as its "fresh" member; false (head unchanged) when
// head is no object, has one already, or there is no memory.
bool fresh_claim_add(cJSON* head, const fresh_claim& claim);

// The operator's clock, in milliseconds, and a new random name for it.
int64_t fresh_operator_ms();
std::string fresh_clock_name_new();

// An operator's memory of the newest tokens of each vehicle it hears (at
// most c_stamper_vehicles_max; past that one is forgotten). Thread-safe: the
// connection thread hears, any thread stamps.
//
// The proof holds only if the token in a stamp was heard before the input
// was taken: the vehicle reads "sent" as a moment after the token's issue.
// So each token is kept with the operator's time it was heard, and a stamp
// takes the newest one heard at or before its sent time.
inline constexpr size_t c_stamper_vehicles_max = 4096;
struct fresh_heard {
  uint32_t token = 0;
  int64_t heard_ms = 0;  // fresh_operator_ms() when it came
};
struct fresh_stamper {
  std::mutex mutex;
  const std::string clock = fresh_clock_name_new();
  // vehicle ID -> its two newest tokens, the newest first
  std::unordered_map<std::string, std::array<fresh_heard, 2>> newest;
  uint64_t heard = 0;  // probes with a token, all vehicles
};
// A message on topic, heard at heard_ms: when it is a probe with a token,
// that token becomes its vehicle's newest. True when it was one.
bool fresh_stamper_heard(fresh_stamper& s, std::string_view topic, std::string_view payload,
                         int64_t heard_ms = fresh_operator_ms());
// The newest token heard from the vehicle at or before sent_ms, if any.
std::optional<uint32_t> fresh_stamper_token(fresh_stamper& s, const std::string& vehicle, int64_t sent_ms);
// Stamps head for the vehicle: the newest token heard by sent_ms (the
// operator's clock when the input behind the command was taken:
// fresh_operator_ms() at that moment), sent_ms and the stamper's clock.
// False, head unchanged, when there is no such token (the command then goes
// without the proof).
bool fresh_stamper_stamp(fresh_stamper& s, const std::string& vehicle, cJSON* head, int64_t sent_ms);
