/*
 * Judges how old an inbound command may be, and schedules the probes and refusal notices around
 * that judgement. After fresh_link_setup and fresh_link_start, each probe passes through
 * fresh_token_issue, fresh_probe_sent and fresh_probe_acked, which leave the tokens and proof
 * times that fresh_admit reads. Refusals gather in the same fresh_link until fresh_notice_take
 * empties the count. Nothing here reads a clock, locks or sends: the caller passes now and acts on
 * the answers.
 */
#include "mqtt/mqtt_fresh.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/message_types.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A default time_point means "never" and gives false. A then later than now gives a negative
// difference and counts as recent; probe_period relies on that.
bool since(fresh_clock::time_point then, fresh_clock::time_point now, fresh_clock::duration d) {
  return then != fresh_clock::time_point{} && now - then < d;
}

// Measured from the last probe, not from now, so the period changes only with an event and the
// caller can sleep on it. Last probe at 10 s, command at 13 s: the difference is -3 s, under the 2
// s limit, so the period is 200 ms and the next probe, due at 10.2 s, is already overdue.
fresh_clock::duration probe_period(const fresh_link& f) {
  const fresh_clock::time_point at = f.last_probe;
  if (since(f.last_command, at, c_probe_active_for)) return c_probe_period_active;
  if (since(f.last_legacy, at, c_legacy_grace) || (!f.require && since(f.started, at, c_legacy_grace)))
    return c_probe_period_idle;
  return c_probe_period_rest;
}

int64_t us_of(fresh_clock::time_point t) { return duration_cast<microseconds>(t.time_since_epoch()).count(); }

// What d_low measured at `at` still vouches for at `now`: lowered by the most
// the two clocks may have drifted apart since.
int64_t d_low_now(const fresh_link::op_clock& c, fresh_clock::time_point now) {
  const int64_t elapsed_us = std::max<int64_t>(0, duration_cast<microseconds>(now - c.at).count());
  // Drift is rounded up to a whole microsecond, so rounding can only lower d_low: 1 us elapsed
  // takes off 1, one second takes off 200.
  return c.d_low_us - (elapsed_us * c_drift_ppm + 999999) / 1000000;
}

// The table's entry for a clock name: the one there, or a new one in place of
// the least recently used.
fresh_link::op_clock* clock_entry(fresh_link& f, const std::string& name, bool* fresh_entry) {
  fresh_link::op_clock* oldest = &f.clocks[0];
  for (fresh_link::op_clock& c : f.clocks) {
    if (c.name[0] != '\0' && name == c.name) {
      *fresh_entry = false;
      return &c;
    }
    // An empty slot beats a used one, and no used slot replaces it afterwards. The scan still goes
    // on, as the name may sit in a later slot.
    if (c.name[0] == '\0' || (oldest->name[0] != '\0' && c.used < oldest->used)) oldest = &c;
  }
  *oldest = fresh_link::op_clock{};
  // The entry was just zeroed and the copy leaves the array's last byte alone, so the name stays
  // terminated.
  std::memcpy(oldest->name, name.data(), std::min(name.size(), c_fresh_clock_max));
  *fresh_entry = true;
  return oldest;
}

const fresh_link::issued* token_of(const fresh_link& f, uint32_t token) {
  // Until the ring has filled, only slots already written are searched; a zeroed slot would
  // otherwise match token 0.
  const uint32_t kept = std::min<uint32_t>(f.tokens_issued, c_tokens_kept);
  for (uint32_t k = 0; k < kept; ++k) {
    // Newest first: after 70 tokens the walk starts at slot 69 % 64 = 5 and ends at slot 6, the
    // oldest kept.
    const fresh_link::issued& t = f.tokens[(f.tokens_issued - 1 - k) % c_tokens_kept];
    if (t.token == token) return &t;
  }
  return nullptr;
}

// Token issued at 100 s, sent reading 40 s, arrival at 100.5 s, new clock entry: the sample is 60
// s less 1 ms, drift over 0.5 s takes off another 100 us, and the bound is 501100 us, reported as
// 502 ms.
fresh_verdict end_to_end(fresh_link& f, const fresh_claim& claim, fresh_clock::time_point now) {
  fresh_verdict v;
  v.proof = fresh_proof::end_to_end;
  const fresh_link::issued* issued = token_of(f, claim.token);
  if (issued == nullptr) {
    // One of ours that left the ring was issued longer ago than any window.
    const bool ours = f.tokens_issued > 0 && claim.token - f.token_base < f.tokens_issued;
    v.ok = false;
    v.why = ours ? fresh_refusal::stale : fresh_refusal::unknown_token;
    return v;
  }
  const int64_t sent_us = claim.sent_ms * 1000;
  // "sent" is cut to whole milliseconds: the input may have been taken up to
  // a millisecond after it, so the sample is lowered by that.
  const int64_t sample_us = us_of(issued->at) - sent_us - 1000;
  bool new_entry = false;
  fresh_link::op_clock& c = *clock_entry(f, claim.clock, &new_entry);
  c.used = now;
  const fresh_link::op_clock sample{{}, sample_us, issued->at, now};
  // A new entry's zero d_low is no measurement, so the sample replaces it whatever its sign.
  // Otherwise both are compared as lowered to now: an old, larger value loses once drift has eaten
  // its lead.
  if (new_entry || d_low_now(sample, now) >= d_low_now(c, now)) {
    c.d_low_us = sample_us;
    c.at = issued->at;
  }
  // The entry already reflects this command's sample, so even a command refused below has updated
  // it.
  const int64_t bound_us = us_of(now) - sent_us - d_low_now(c, now);
  v.bound_ms = std::max<int64_t>(0, (bound_us + 999) / 1000);
  v.ok = bound_us <= duration_cast<microseconds>(f.window).count();
  if (!v.ok) v.why = fresh_refusal::stale;
  return v;
}

fresh_verdict hop(fresh_link& f, fresh_clock::time_point now) {
  fresh_verdict v;
  f.last_legacy = now;
  // Without an acknowledged probe newest_proof is unset and gives no age, so the verdict keeps
  // proof none and bound -1.
  if (!f.proved) {
    v.ok = false;
    v.why = fresh_refusal::stale;
    return v;
  }
  v.proof = fresh_proof::hop;
  const auto age = now - f.newest_proof;
  v.bound_ms = std::chrono::ceil<milliseconds>(age).count();
  v.ok = age <= f.window;
  if (!v.ok) v.why = fresh_refusal::stale;
  return v;
}

}  // namespace

void fresh_link_setup(fresh_link& f, fresh_clock::duration window, bool require, uint32_t token_base,
                      fresh_clock::time_point now) {
  f = fresh_link{};
  f.window = window;
  f.require = require;
  f.token_base = token_base;
  f.started = now;
}

// Tokens and operator clocks survive, so a token from before a reconnect still counts. Probes in
// flight do not: an old message id must not prove the new connection.
void fresh_link_start(fresh_link& f) {
  f.armed = true;
  f.proved = false;
  f.newest_proof = {};
  f.last_probe = {};
  f.last_command = {};
  f.in_flight = {};
  f.in_flight_count = 0;
}

fresh_clock::time_point fresh_next_probe(const fresh_link& f) {
  if (f.in_flight_count == 0 && f.last_probe == fresh_clock::time_point{}) return fresh_clock::time_point{};
  return f.last_probe + probe_period(f);
}

bool fresh_probe_due(const fresh_link& f, fresh_clock::time_point now) {
  return f.in_flight_count < c_probes_in_flight_max && now >= fresh_next_probe(f);
}

fresh_clock::time_point fresh_next_wake(const fresh_link& f) {
  fresh_clock::time_point wake = fresh_clock::time_point::max();
  if (f.in_flight_count < c_probes_in_flight_max) wake = fresh_next_probe(f);
  // With the probe slots full this deadline still applies, so the result is never
  // time_point::max().
  if (f.in_flight_count > 0) wake = std::min(wake, f.in_flight[0].sent + c_link_silent);
  if (f.notice_refused > 0) wake = std::min(wake, f.last_notice + c_notice_gap);
  return wake;
}

// Call before publishing: an issue time later than the operator's hearing would raise d_low and
// make ages look too small.
uint32_t fresh_token_issue(fresh_link& f, fresh_clock::time_point now) {
  const uint32_t token = f.token_base + f.tokens_issued;
  f.tokens[f.tokens_issued % c_tokens_kept] = {token, now};
  ++f.tokens_issued;
  return token;
}

void fresh_probe_sent(fresh_link& f, int mid, fresh_clock::time_point now) {
  f.last_probe = now;
  if (f.in_flight_count == c_probes_in_flight_max) return;
  f.in_flight[f.in_flight_count++] = {mid, now};
}

bool fresh_probe_acked(fresh_link& f, int mid, fresh_clock::time_point now) {
  const auto begin = f.in_flight.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(f.in_flight_count);
  const auto hit = std::find_if(begin, end, [mid](const fresh_link::probe& p) { return p.mid == mid; });
  if (hit == end) return false;
  // Acknowledgements come in the order the probes went; the ones before this
  // one were answered already or went with a connection of their own.
  f.proved = true;
  // The proof dates from the sending, not from the acknowledgement, which only shows the broker
  // wrote after that.
  f.newest_proof = std::max(f.newest_proof, hit->sent);
  f.round_trip = now - hit->sent;
  // With 5, 6 and 7 in flight, an acknowledgement of 6 leaves 7 in slot 0, keeping the oldest
  // first.
  std::copy(hit + 1, end, begin);
  f.in_flight_count = static_cast<size_t>(end - (hit + 1));
  return true;
}

fresh_verdict fresh_admit(fresh_link& f, fresh_claim_state state, const fresh_claim& claim, bool moving,
                          fresh_clock::time_point now) {
  f.last_command = now;
  if (!f.armed) return {};
  fresh_verdict v;
  if (state == fresh_claim_state::valid) {
    v = end_to_end(f, claim, now);
  } else if (state == fresh_claim_state::malformed) {
    v = {false, fresh_proof::end_to_end, -1, fresh_refusal::bad_proof};
  } else if (f.require && moving) {
    // Counted as legacy even though refused, so probes keep the idle rate for this peer.
    f.last_legacy = now;
    v = {false, fresh_proof::none, -1, fresh_refusal::no_proof};
  } else {
    v = hop(f, now);
  }
  if (!v.ok) {
    ++f.notice_refused;
    f.notice_last = v;
  }
  return v;
}

bool fresh_notice_due(const fresh_link& f, fresh_clock::time_point now) {
  return f.notice_refused > 0 && (f.last_notice == fresh_clock::time_point{} || now - f.last_notice >= c_notice_gap);
}

fresh_notice fresh_notice_take(fresh_link& f, fresh_clock::time_point now) {
  const fresh_notice n{f.notice_refused, f.notice_last};
  f.notice_refused = 0;
  f.last_notice = now;
  return n;
}

std::string fresh_notice_payload(const fresh_link& f, const fresh_notice& n) {
  char text[320];
  const long long window_ms = duration_cast<milliseconds>(f.window).count();
  const long long round_trip_ms =
      f.round_trip.count() > 0 ? std::chrono::ceil<milliseconds>(f.round_trip).count() : -1;
  std::snprintf(text, sizeof text,
                "{\"body\":{\"refused\":%u,\"reason\":\"%s\",\"proof\":\"%s\",\"bound_ms\":%lld,"
                "\"round_trip_ms\":%lld,\"window_ms\":%lld},\"head\":{\"message_type\":%d}}",
                n.refused, fresh_refusal_name(n.last.why), fresh_proof_name(n.last.proof),
                static_cast<long long>(n.last.bound_ms), round_trip_ms, window_ms, msg_number(msg::fresh_notice));
  return text;
}

const char* fresh_proof_name(fresh_proof p) {
  switch (p) {
    case fresh_proof::hop: return "hop";
    case fresh_proof::end_to_end: return "end-to-end";
    case fresh_proof::none: break;
  }
  return "none";
}

const char* fresh_refusal_name(fresh_refusal r) {
  switch (r) {
    case fresh_refusal::no_proof: return "no proof";
    case fresh_refusal::stale: return "stale";
    case fresh_refusal::unknown_token: return "unknown token";
    case fresh_refusal::bad_proof: return "bad proof";
    case fresh_refusal::none: break;
  }
  return "none";
}

fresh_clock::duration fresh_oldest_wait(const fresh_link& f, fresh_clock::time_point now) {
  if (f.in_flight_count == 0) return fresh_clock::duration::zero();
  return now - f.in_flight[0].sent;
}
