// Whether what the broker sends now was given now.
//
// A link that goes quiet (a Wi-Fi dead spot) does not lose the commands sent
// meanwhile: the broker writes them into its socket, the kernel keeps them,
// and when the link comes back they all arrive at once, seconds old, looking
// exactly like fresh ones. Nothing in an MQTT message says when it was sent,
// so the proof comes from TCP's order instead: the vehicle publishes a small
// QoS 1 probe now and then, and the broker's acknowledgement of it travels
// the same byte stream as the commands. Whatever arrives after the
// acknowledgement of a probe sent at T was written by the broker after it had
// that probe, so after T: its age at arrival is below now - T. A command is
// carried out only while the newest acknowledged probe was sent at most
// c_fresh_max_age ago. What piled up behind a silent link arrives before the
// acknowledgements of the probes sent meanwhile, so it is always older than
// that and dropped; the fresh commands behind those acknowledgements act.
//
// Probes go every c_probe_period_active while commands come in, so the proof
// never lapses while someone drives, and every c_probe_period_idle otherwise,
// so that the first command after a pause is proved fresh too and acts at once
// (a round trip of up to c_fresh_max_age - c_probe_period_idle keeps every
// command on a clean link). A probe that stays unanswered for c_link_silent
// means the link is gone: the connection is dropped, and with it whatever the
// broker still holds for it.
//
// The state belongs to the connection thread (the probe, its acknowledgement
// and every inbound message are handled there); times are steady_clock's.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

using fresh_clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds c_fresh_max_age{1000};
constexpr std::chrono::milliseconds c_probe_period_active{200};
constexpr std::chrono::milliseconds c_probe_period_idle{500};
// Commands within this long keep the probes at the active rate.
constexpr std::chrono::milliseconds c_probe_active_for{2000};
constexpr std::chrono::milliseconds c_link_silent{4000};
// Probes waiting for their acknowledgement at most; past that no new one goes
// out (the link is silent anyway, and the library's queue stays small).
constexpr size_t c_probes_in_flight_max = 8;

struct fresh_link {
  struct probe {
    int mid = 0;
    fresh_clock::time_point sent{};
  };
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
  // Messages dropped since the last one that was carried out.
  unsigned stale_run = 0;
};

// A new connection pass: nothing proved yet, no probe out.
void fresh_link_start(fresh_link& f);

// Whether a probe should go out now, and when the next one will be due.
bool fresh_probe_due(const fresh_link& f, fresh_clock::time_point now);
fresh_clock::time_point fresh_next_probe(const fresh_link& f);
// When the connection thread next has something to do: send a probe, or
// find the oldest one unanswered for c_link_silent. Its loop sleeps no
// longer than that (and never spins while the probes in flight are at their
// bound).
fresh_clock::time_point fresh_next_wake(const fresh_link& f);
void fresh_probe_sent(fresh_link& f, int mid, fresh_clock::time_point now);
// The broker acknowledged message mid; false when it was no probe of ours.
bool fresh_probe_acked(fresh_link& f, int mid);

// An inbound message arrives now: whether it is proved fresh. Counts it as
// activity for the probe rate either way.
bool fresh_message_ok(fresh_link& f, fresh_clock::time_point now);

// How long the oldest probe has waited for its acknowledgement; zero when
// none waits.
fresh_clock::duration fresh_oldest_wait(const fresh_link& f, fresh_clock::time_point now);
