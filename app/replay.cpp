// car_master --replay FILE: the recorded commands of one run, fed again with
// their recorded timing to the controller's own dispatch on the simulated
// board, with the watchdog and the 5 ms tick running as on the vehicle; then
// the outputs written are compared with the recorded ones.
//
// What runs: the bring-up of the recorded model, the watchdog, the tick, the
// dispatcher and what it starts (recoil, turret limit). What does not: the
// broker (each message's recorded freshness verdict is taken), the heartbeat
// (its voltage alarm's outputs are left out of the comparison on both
// sides), the request worker (requests that wait are refused, so no program
// is ever started by a replay) and the other service threads.
//
// The comparison is per output (call and pin): the sequence of values each
// one was given, changes only, as the black box keeps them. Threads write
// different outputs at moments a replay cannot match to the microsecond; the
// values each output went through, in their order, it can.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/blackbox_cli.h"
#include "app/service_table.h"
#include "blackbox/blackbox_read.h"
#include "common/service_thread.h"
#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "control/outputs.h"
#include "control/tank_common.h"
#include "messages/mqtt_infor_handle.h"
#include "mqtt/mqtt_init.h"

namespace {

constexpr uint8_t c_thread_heartbeat = 3;
constexpr uint8_t c_thread_mqtt = 5;

using blackbox::entry;
using blackbox::kind;

struct output_value {
  int64_t at_ns;  // from the first replayed message
  int value;
};
using output_key = std::pair<int, int>;  // call, pin
using output_map = std::map<output_key, std::vector<output_value>>;

struct session {
  size_t begin = 0, end = 0;  // entries of the run
  bool start_seen = false;    // its start (and bring-up) still in the ring
  int device_type = 0;
  int64_t first_inbound_ns = 0;
  int64_t end_ns = 0;         // its last record
  bool stopped_by_signal = false;
  int64_t signal_ns = 0;
};

bool is(const entry& e, kind k) { return e.kind == static_cast<uint16_t>(k); }

// The newest controller run that heard a message.
bool find_session(const std::vector<entry>& es, session* out) {
  size_t end = es.size();
  for (size_t i = es.size(); i-- > 0;) {
    const bool start = is(es[i], kind::start);
    if (!start && i != 0) continue;
    const size_t begin = start ? i : 0;
    const bool controller = start && es[i].v[1] == static_cast<int>(blackbox::run_mode::controller);
    const bool heard = std::any_of(es.begin() + begin, es.begin() + end, [](const entry& e) { return is(e, kind::inbound); });
    if ((controller || !start) && heard) {
      out->begin = begin;
      out->end = end;
      out->start_seen = start;
      return true;
    }
    end = begin;
  }
  return false;
}

// The recorded freshness verdict of the inbound message at i: false when the
// dispatch record after it (the connection thread's next) says it was
// dropped as not proved fresh (by either proof, for whatever reason).
bool recorded_fresh(const std::vector<entry>& es, size_t i, size_t end) {
  for (size_t k = i + 1; k < end; ++k) {
    if (es[k].thread != c_thread_mqtt) continue;
    if (is(es[k], kind::inbound)) break;
    if (is(es[k], kind::dispatch))
      return !(es[k].v[1] == static_cast<int>(blackbox::verdict::dropped) && es[k].t0.rfind("not proved fresh", 0) == 0);
  }
  return true;
}

// A torn stretch inside the run: what the recording lost there (messages
// among it) is not known, so the replay goes as far as it and no further.
struct gap {
  bool found = false;
  uint64_t bytes = 0;
  long long missing = -1;  // messages the stretch took; -1 when not known
};

// Ends the run at its first torn stretch, if it has one, and tells how many
// messages it took by the numbers of the messages on both sides of it.
gap cut_at_gap(const blackbox::reading& rec, session* s) {
  const std::vector<entry>& es = rec.entries;
  gap g;
  for (const blackbox::note& n : rec.notes) {
    if (n.header || n.pos <= es[s->begin].pos || n.pos >= es[s->end - 1].pos) continue;
    size_t after = s->begin;
    while (es[after].pos < n.pos) ++after;
    long long before_number = s->start_seen ? 0 : -1, after_number = -1;
    for (size_t i = s->begin; i < after; ++i)
      if (is(es[i], kind::inbound) && es[i].thread == c_thread_mqtt) before_number = es[i].v[1];
    for (size_t i = after; i < s->end && after_number < 0; ++i)
      if (is(es[i], kind::inbound) && es[i].thread == c_thread_mqtt) after_number = es[i].v[1];
    // Older rings number no message (all 0).
    if (before_number >= 0 && after_number > 0 && after_number > before_number)
      g.missing = after_number - before_number - 1;
    g.found = true;
    g.bytes = n.bytes;
    s->end = after;
    break;
  }
  return g;
}

output_map outputs_of(const std::vector<entry>& es, size_t begin, size_t end, int64_t origin_ns, bool from_origin) {
  output_map m;
  for (size_t i = begin; i < end; ++i) {
    const entry& e = es[i];
    if (!is(e, kind::output) || e.thread == c_thread_heartbeat) continue;
    if (from_origin && e.mono_ns < origin_ns) continue;
    m[{e.v[0], e.v[1]}].push_back({e.mono_ns - origin_ns, e.v[2]});
  }
  return m;
}

std::string output_name(const output_key& k) {
  return std::string(blackbox::output_call_name(k.first)) + " pin " + std::to_string(k.second);
}

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

// The first difference, by time, or "" when every output went through the
// same values.
std::string first_difference(const output_map& recorded, const output_map& replayed, size_t* compared) {
  std::map<output_key, int> keys;
  for (const auto& [k, v] : recorded) keys[k] = 0;
  for (const auto& [k, v] : replayed) keys[k] = 0;
  bool found = false;
  int64_t best_ns = 0;
  std::string best;
  static const std::vector<output_value> none;
  for (const auto& [k, unused] : keys) {
    const auto r_it = recorded.find(k);
    const auto p_it = replayed.find(k);
    const auto& r = r_it != recorded.end() ? r_it->second : none;
    const auto& p = p_it != replayed.end() ? p_it->second : none;
    const size_t n = std::min(r.size(), p.size());
    size_t i = 0;
    while (i < n && r[i].value == p[i].value) ++i;
    *compared += i;
    if (i == r.size() && i == p.size()) continue;
    char text[256];
    int64_t at = 0;
    if (i < n) {
      at = r[i].at_ns;
      std::snprintf(text, sizeof text, "first difference at %+.3f s, %s: recorded %d, replayed %d", seconds(at),
                    output_name(k).c_str(), r[i].value, p[i].value);
    } else if (i < r.size()) {
      at = r[i].at_ns;
      std::snprintf(text, sizeof text, "first difference at %+.3f s, %s: recorded %d, not written in the replay",
                    seconds(at), output_name(k).c_str(), r[i].value);
    } else {
      at = p[i].at_ns;
      std::snprintf(text, sizeof text, "first difference at %+.3f s, %s: replayed %d, not in the recording",
                    seconds(at), output_name(k).c_str(), p[i].value);
    }
    if (!found || at < best_ns) {
      found = true;
      best_ns = at;
      best = text;
    }
  }
  return best;
}

// Not joined: like the vehicle's, these two never end, and the replay's
// process ends under them.
void run_thread(void* (*entry_fn)(void*), const char* name) {
  service_thread_detached(name, [entry_fn] { entry_fn(nullptr); });
}

// Unused in a build for the board's own pins, which cannot replay.
[[maybe_unused]] int replay(const std::string& path) {
  blackbox::reading rec;
  std::string error;
  if (!blackbox::read_ring_file(path, &rec, &error)) {
    std::fprintf(stderr, "car_master --replay: %s: %s\n", path.c_str(), error.c_str());
    return 2;
  }
  const std::vector<entry>& es = rec.entries;
  session s;
  if (!find_session(es, &s)) {
    std::fprintf(stderr, "car_master --replay: %s holds no run that heard a message\n", path.c_str());
    return 2;
  }
  const gap torn = cut_at_gap(rec, &s);
  std::vector<size_t> inbound;
  for (size_t i = s.begin; i < s.end; ++i) {
    const entry& e = es[i];
    if (is(e, kind::model) && s.device_type == 0) s.device_type = e.v[0];
    if (is(e, kind::inbound) && e.thread == c_thread_mqtt) inbound.push_back(i);
    if (is(e, kind::signal) && (e.flags & blackbox::flag_crash) == 0 && !s.stopped_by_signal) {
      s.stopped_by_signal = true;
      s.signal_ns = e.mono_ns;
    }
  }
  if (s.device_type == 0 || inbound.empty()) {
    std::fprintf(stderr, "car_master --replay: the run's bring-up is no longer in the ring; its model is unknown\n");
    return 2;
  }
  s.first_inbound_ns = es[inbound.front()].mono_ns;
  s.end_ns = es[s.end - 1].mono_ns;

  // The replay records into memory of its own, never into the vehicle's ring.
  if (!blackbox::open_memory(std::max<size_t>(rec.capacity * 2, blackbox::c_default_bytes))) {
    std::fprintf(stderr, "car_master --replay: no memory for the replay's recording\n");
    return 2;
  }
  blackbox::thread_is("main");
  blackbox::record(kind::start, 0, static_cast<int>(blackbox::run_mode::replay));
  if (out_board_setup() == -1) return 2;
  device_init(s.device_type);
  run_thread(thread_exit_time, "watchdog");
  run_thread(thread_time_calculation, "tick");
  // The messages come in on this thread, named as the connection thread
  // whose records it repeats, and go to the same dispatcher.
  device_message_attach();
  blackbox::thread_is("mqtt");
  const auto origin = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  const auto at = [&](int64_t recorded_ns) {
    return origin + std::chrono::nanoseconds(recorded_ns - s.first_inbound_ns);
  };
  int fed = 0;
  for (size_t i : inbound) {
    const entry& e = es[i];
    std::this_thread::sleep_until(at(e.mono_ns));
    mqtt_replay_message(e.t0.c_str(), e.t1, (e.flags & blackbox::flag_retained) != 0, recorded_fresh(es, i, s.end));
    ++fed;
  }
  if (s.stopped_by_signal) {
    // The close-down of a stop signal, as app/shutdown runs it.
    std::this_thread::sleep_until(at(s.signal_ns));
    blackbox::thread_is("signals");
    device_stop_for_good();
    device_end_close(s.device_type);
    device_stop(s.device_type);
  } else {
    // The recording ends here (a kill, a crash, the moment it was copied):
    // what the replay writes later has nothing to be compared with.
    std::this_thread::sleep_until(at(s.end_ns));
  }
  const std::string mine = blackbox::snapshot();
  const blackbox::reading rep = blackbox::read_ring(mine);
  const int64_t replay_origin_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(origin.time_since_epoch()).count();
  // Without the run's start in the ring, its outputs before the first
  // message are gone, and the replay's bring-up is not compared either.
  const output_map recorded = outputs_of(es, s.begin, s.end, s.first_inbound_ns, !s.start_seen);
  const output_map replayed = outputs_of(rep.entries, 0, rep.entries.size(), replay_origin_ns, !s.start_seen);
  size_t compared = 0;
  const std::string diff = first_difference(recorded, replayed, &compared);
  std::printf("replayed %d messages to model %d over %.1f s%s; %zu output values compared\n", fed, s.device_type,
              seconds(es[inbound.back()].mono_ns - s.first_inbound_ns), s.start_seen ? "" : " (from the first message: the run's start was overwritten)",
              compared);
  if (!diff.empty()) {
    std::printf("%s\n", diff.c_str());
    return 1;
  }
  if (torn.found) {
    const std::string missing = torn.missing < 0    ? "an unknown number of messages"
                                : torn.missing == 1 ? "1 message"
                                                    : std::to_string(torn.missing) + " messages";
    std::printf(
        "gap at %+.3f s: %s missing (a torn stretch of %llu bytes); identical up to it, not compared after it\n",
        seconds(s.end_ns - s.first_inbound_ns), missing.c_str(), static_cast<unsigned long long>(torn.bytes));
    return 1;
  }
  std::printf("identical\n");
  return 0;
}

}  // namespace

int replay_main(int argc, char** argv) {
#if defined(CAR_GPIO_WIRINGPI)
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "car_master --replay: needs the simulated board; this build drives the board's pins\n");
  return 2;
#else
  if (argc != 3) {
    std::fprintf(stderr, "usage: car_master --replay FILE\n");
    return 2;
  }
  const int rc = replay(argv[2]);
  // The watchdog and the tick never end; the process ends under them, as
  // the controller's does.
  std::fflush(nullptr);
  std::_Exit(rc);
#endif
}
