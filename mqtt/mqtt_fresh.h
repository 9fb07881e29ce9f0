// Whether a command was given now: the one place that decides it.
//
// Two proofs, one admission (fresh_admit):
//
// End to end, for operators that give it. Every probe the vehicle publishes
// on "dev_probe/<ID>" carries a token (common/fresh_stamp.h), and the vehicle
// keeps when it issued each of the last c_tokens_kept. An operator copies
// the newest token it heard into the command's head, with its own clock's
// reading when it took the input ("sent") and that clock's name. The operator
// heard the token after the vehicle issued it, so for every command
//   offset = vehicle clock - operator clock >= issue_time(token) - sent,
// and d_low, the largest such value over that clock's commands, is a lower
// bound of the offset that needs no synchronised clocks and no trust in any
// hop. A command's age bound, arrival - sent - d_low, is never below its
// true age (arrival - (sent + offset)) and never above arrival -
// issue_time(token); once a command was sent just after a fresh token it is
// the true age plus the vehicle-to-operator delay. d_low is lowered by
// c_drift_ppm of the time since it was measured, so a clock running slow or
// fast against the vehicle's can never make the bound too small. A command
// with a token this run never issued, a malformed claim, or a bound past the
// window is refused: it claims a proof it cannot give, and never falls back
// to the hop proof.
//
// The broker's hop, for peers without it. A link that goes quiet (a Wi-Fi
// dead spot) does not lose the commands sent meanwhile: the broker writes
// them into its socket, and when the link comes back they all arrive at
// once, seconds old. The broker's acknowledgement of a QoS 1 probe travels
// the same byte stream as the commands: whatever arrives after the
// acknowledgement of a probe sent at T was written by the broker after T. A
// command acts only while the newest acknowledged probe went at most the
// window before it arrived. This sees the vehicle's own link only: a delay
// before the broker writes to the vehicle's socket (the operator's link and
// buffers, a stalled broker, a bridge or cluster holding messages, a broker
// whose acknowledgement overtakes what it forwards) is invisible to it.
//
// Probes: every c_probe_period_active while commands come in (the hop proof
// never lapses while someone drives, and tokens stay fresh); at rest every
// c_probe_period_rest, which keeps finding a silent link (a probe
// unanswered for c_link_silent drops the connection) and keeps the
// keepalive's pings away. For c_legacy_grace after the last command without
// the end-to-end proof (and from the start, while the proof is not
// required) every c_probe_period_idle instead, so that a peer with only the
// hop proof still has its first command after a pause proved at once. A
// command that finds the link at rest makes the next probe due at once (the
// active period has passed), so a refused one brings a fresh token and a
// fresh hop proof within a round trip.
//
// The state belongs to the connection thread (the probe, its acknowledgement
// and every inbound message are handled there); times are CLOCK_MONOTONIC_RAW.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fresh_stamp.h"
#include "common/settings.h"

using fresh_clock = fresh_raw_clock;

constexpr std::chrono::milliseconds c_fresh_window_default{c_fresh_window_default_ms};
constexpr std::chrono::milliseconds c_probe_period_active{200};
constexpr std::chrono::milliseconds c_probe_period_idle{500};
// A standing vehicle's probe exchange (its PUBLISH, the PUBACK and their
// TCP acknowledgements, some 220 bytes) is the most it adds to its own
// traffic: every 8 s it adds an eighth to a car's heartbeats.
constexpr std::chrono::milliseconds c_probe_period_rest{8000};
// Commands within this long keep the probes at the active rate.
constexpr std::chrono::milliseconds c_probe_active_for{2000};
constexpr std::chrono::minutes c_legacy_grace{10};
constexpr std::chrono::milliseconds c_link_silent{4000};
// Probes waiting for their acknowledgement at most; past that no new one goes
// out (the link is silent anyway, and the library's queue stays small).
constexpr size_t c_probes_in_flight_max = 8;
constexpr size_t c_tokens_kept = 64;
constexpr size_t c_clocks_kept = 8;
// The most two oscillators drift apart, in millionths (crystals: well
// under 100).
constexpr int64_t c_drift_ppm = 200;
constexpr std::chrono::milliseconds c_notice_gap{1000};

// Which proof a command had; stored in its black box record.
enum class fresh_proof : int { none = 1, hop = 2, end_to_end = 3 };
enum class fresh_refusal : int { none = 0, no_proof, stale, unknown_token, bad_proof };

struct fresh_verdict {
  bool ok = true;
  fresh_proof proof = fresh_proof::none;
  int64_t bound_ms = -1;  // the age bound the proof gave; -1: none
  fresh_refusal why = fresh_refusal::none;
};

struct fresh_link {
  struct probe {
    int mid = 0;
    fresh_clock::time_point sent{};
  };
  struct issued {
    uint32_t token = 0;
    fresh_clock::time_point at{};
  };
  // One operator clock: d_low in microseconds (vehicle minus operator),
  // measured at `at`.
  struct op_clock {
    char name[c_fresh_clock_max + 1] = {};
    int64_t d_low_us = 0;
    fresh_clock::time_point at{};
    fresh_clock::time_point used{};
  };

  // Kept for the process (fresh_link_setup): the settings, the tokens, the
  // operators' clocks, the probe rate's memory, the notice.
  fresh_clock::duration window = c_fresh_window_default;
  bool require = false;
  fresh_clock::time_point started{};
  fresh_clock::time_point last_legacy{};  // the newest command without the end-to-end proof
  uint32_t token_base = 0;
  uint32_t tokens_issued = 0;
  std::array<issued, c_tokens_kept> tokens{};  // ring, by tokens_issued
  std::array<op_clock, c_clocks_kept> clocks{};
  fresh_clock::duration round_trip{};  // of the newest acknowledged probe
  unsigned notice_refused = 0;         // refused since the last notice
  fresh_verdict notice_last{};         // the newest of them
  fresh_clock::time_point last_notice{};
  unsigned stale_run = 0;  // messages dropped since the last one carried out

  // Of one connection (fresh_link_start).
  // False until the first connection pass: a message handed to the
  // dispatcher without any connection (a test calling it directly) cannot
  // have waited behind a link.
  bool armed = false;
  bool proved = false;  // some probe of this connection was acknowledged
  fresh_clock::time_point newest_proof{};  // when that newest acknowledged probe was sent
  fresh_clock::time_point last_probe{};
  fresh_clock::time_point last_command{};
  std::array<probe, c_probes_in_flight_max> in_flight{};  // oldest first
  size_t in_flight_count = 0;
};

// The process's start: the settings and the tokens' random base.
void fresh_link_setup(fresh_link& f, fresh_clock::duration window, bool require, uint32_t token_base,
                      fresh_clock::time_point now);
// A new connection pass: nothing proved yet, no probe out.
void fresh_link_start(fresh_link& f);

// Whether a probe should go out now, and when the next one will be due.
bool fresh_probe_due(const fresh_link& f, fresh_clock::time_point now);
fresh_clock::time_point fresh_next_probe(const fresh_link& f);
// When the connection thread next has something to do: send a probe, find
// the oldest one unanswered for c_link_silent, or send a due notice. Its
// loop sleeps no longer than that (and never spins while the probes in
// flight are at their bound).
fresh_clock::time_point fresh_next_wake(const fresh_link& f);
// The token of the probe about to go out, issued now.
uint32_t fresh_token_issue(fresh_link& f, fresh_clock::time_point now);
void fresh_probe_sent(fresh_link& f, int mid, fresh_clock::time_point now);
// The broker acknowledged message mid; false when it was no probe of ours.
bool fresh_probe_acked(fresh_link& f, int mid, fresh_clock::time_point now);

// An inbound message arrives now with what its head claims (state and
// claim as fresh_claim_of read them); moving: a drive or pin command. The
// verdict, and the message counts as activity for the probe rate either way;
// a refusal counts towards the next notice.
fresh_verdict fresh_admit(fresh_link& f, fresh_claim_state state, const fresh_claim& claim, bool moving,
                          fresh_clock::time_point now);

// The refusal notice: due when commands were refused since the last one and
// that went at least c_notice_gap ago. fresh_notice_take gives the count and
// the newest refusal, and starts the count anew.
bool fresh_notice_due(const fresh_link& f, fresh_clock::time_point now);
struct fresh_notice {
  unsigned refused = 0;
  fresh_verdict last{};
};
fresh_notice fresh_notice_take(fresh_link& f, fresh_clock::time_point now);
// The notice's payload: body (count, reason, proof, bound, round trip,
// window) before head, as every reply.
std::string fresh_notice_payload(const fresh_link& f, const fresh_notice& n);

const char* fresh_proof_name(fresh_proof p);
const char* fresh_refusal_name(fresh_refusal r);

// How long the oldest probe has waited for its acknowledgement; zero when
// none waits.
fresh_clock::duration fresh_oldest_wait(const fresh_link& f, fresh_clock::time_point now);
