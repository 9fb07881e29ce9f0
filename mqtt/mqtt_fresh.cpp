#include "mqtt/mqtt_fresh.h"

#include <algorithm>

namespace {

fresh_clock::duration probe_period(const fresh_link& f) {
  const bool active = f.last_command != fresh_clock::time_point{} &&
                      f.last_probe - f.last_command < c_probe_active_for;
  return active ? c_probe_period_active : c_probe_period_idle;
}

}  // namespace

void fresh_link_start(fresh_link& f) {
  const unsigned stale_run = f.stale_run;
  f = fresh_link{};
  f.armed = true;
  f.stale_run = stale_run;
}

fresh_clock::time_point fresh_next_probe(const fresh_link& f) {
  if (f.in_flight_count == 0 && f.last_probe == fresh_clock::time_point{}) return fresh_clock::time_point{};
  return f.last_probe + probe_period(f);
}

bool fresh_probe_due(const fresh_link& f, fresh_clock::time_point now) {
  return f.in_flight_count < c_probes_in_flight_max && now >= fresh_next_probe(f);
}

fresh_clock::time_point fresh_next_wake(const fresh_link& f) {
  if (f.in_flight_count == 0) return fresh_next_probe(f);
  const fresh_clock::time_point silent = f.in_flight[0].sent + c_link_silent;
  if (f.in_flight_count == c_probes_in_flight_max) return silent;
  return std::min(fresh_next_probe(f), silent);
}

void fresh_probe_sent(fresh_link& f, int mid, fresh_clock::time_point now) {
  f.last_probe = now;
  if (f.in_flight_count == c_probes_in_flight_max) return;
  f.in_flight[f.in_flight_count++] = {mid, now};
}

bool fresh_probe_acked(fresh_link& f, int mid) {
  const auto begin = f.in_flight.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(f.in_flight_count);
  const auto hit = std::find_if(begin, end, [mid](const fresh_link::probe& p) { return p.mid == mid; });
  if (hit == end) return false;
  // Acknowledgements come in the order the probes went; the ones before this
  // one were answered already or went with a connection of their own.
  f.proved = true;
  f.newest_proof = std::max(f.newest_proof, hit->sent);
  std::copy(hit + 1, end, begin);
  f.in_flight_count = static_cast<size_t>(end - (hit + 1));
  return true;
}

bool fresh_message_ok(fresh_link& f, fresh_clock::time_point now) {
  f.last_command = now;
  if (!f.armed) return true;
  return f.proved && now - f.newest_proof <= c_fresh_max_age;
}

fresh_clock::duration fresh_oldest_wait(const fresh_link& f, fresh_clock::time_point now) {
  if (f.in_flight_count == 0) return fresh_clock::duration::zero();
  return now - f.in_flight[0].sent;
}
