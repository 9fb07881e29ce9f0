// The whole path's benchmark: the operator in a network namespace of its
// own, the vehicle in another, the broker between them
// (tests/support/link_lab.h), and what reaches the vehicle late however it
// was held up: the operator's link cut, the broker paused, a bridge between
// two brokers cut, a relay that lets PUBACKs overtake publishes, and links
// slow both ways. Each fault is run without the proof of freshness (an
// operator that knows only the message shapes: the broker hop's proof alone)
// and with it, commands numbered and timed by their sender and aged from the
// vehicle's black box. Then the latency on a clean link with and without the
// proof, and the bytes and packets on the vehicle's wire against the same
// traffic with its probes taken off.
//
//   build/bench/bench_path          (as root; prints a line and exits 0 elsewhere)
//   build/bench/bench_path faults   (one table: faults, delay, latency, wire)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/support/link_lab.h"

using namespace std::chrono_literals;

namespace {

constexpr long long c_window_ms = 1000;

long long ms_of(long long ns) { return ns / 1000000; }

struct fault_figures {
  bool ok = false;
  size_t stale_acted = 0;       // acted on more than the window after its send
  long long oldest_ms = -1;     // the oldest acted on, at its arrival
  long long again_ms = -1;      // from the fault's end to the first move with fresh input
  size_t fires = 0;             // the fire sent inside the fault went off
  size_t notices = 0;
  long long notice_gap_ms = -1; // the shortest gap between two notices
};

fault_figures figures_of(const cartest::fault_run& run) {
  fault_figures out;
  out.ok = run.ok;
  for (const auto& h : run.heard) {
    if (!cartest::acted(h)) continue;
    out.oldest_ms = std::max(out.oldest_ms, ms_of(h.age_ns));
    if (ms_of(h.age_ns) > c_window_ms) ++out.stale_acted;
  }
  for (const auto& w : run.writes)
    if (w.ns > run.back_ns && w.count == 60) {
      out.again_ms = ms_of(w.ns - run.back_ns);
      break;
    }
  for (long long ns : run.fire_writes_ns)
    if (ns > run.fault_ns) ++out.fires;
  out.notices = run.notices_ns.size();
  for (size_t k = 1; k < run.notices_ns.size(); ++k) {
    const long long gap = ms_of(run.notices_ns[k] - run.notices_ns[k - 1]);
    out.notice_gap_ms = out.notice_gap_ms < 0 ? gap : std::min(out.notice_gap_ms, gap);
  }
  return out;
}

const cartest::path_fault c_faults[] = {
    {"operator cut 3 s, held", cartest::path_fault_kind::operator_cut, 3000ms, true},
    {"operator cut 10 s, held", cartest::path_fault_kind::operator_cut, 10000ms, true},
    {"operator cut 10 s, let go", cartest::path_fault_kind::operator_cut, 10000ms, false},
    {"broker paused 3 s", cartest::path_fault_kind::broker_pause, 3000ms, true},
    {"bridge cut 20 s", cartest::path_fault_kind::bridge_cut, 20000ms, true},
    {"PUBACK overtakes 3 s", cartest::path_fault_kind::reorder, 3000ms, true},
};

// CAR_FRESH_REQUIRE=1 and an operator without the proof, on a clean link:
// 5 s of driving and a fire.
void required_row() {
  cartest::lab_rig r;
  if (!r.up("", {{"CAR_FRESH_REQUIRE", "1"}})) return;
  cartest::operator_stick stick(*r.b, r.operator_side(false));
  if (!stick.connected()) return;
  stick.set(100);
  stick.fire(cartest::c_lab_fire_pin);
  stick.start();
  std::this_thread::sleep_for(5s);
  stick.stop();
  std::this_thread::sleep_for(700ms);
  r.car->kill_now();
  size_t moving = 0, fires = 0;
  for (const auto& w : cartest::throttle_writes(*r.car)) moving += w.count != 75;
  for (const auto& l : r.car->trace())
    fires += l.find(" digitalWrite " + std::to_string(cartest::c_lab_fire_pin) + " 1") != std::string::npos;
  const auto heard = cartest::heard_drives(r.box, stick);
  std::printf("proof required, operator without it: %zu sent, %zu heard, %zd acted, %zu moving writes, %zu fires\n",
              stick.sends().size(), heard.size(),
              std::count_if(heard.begin(), heard.end(), [](const auto& h) { return cartest::acted(h); }), moving,
              fires);
}

void fault_rows() {
  std::printf("\n%-28s %-8s %8s %10s %10s %6s %8s %8s\n", "fault (car 0101, 10 Hz)", "proof", "stale", "oldest",
              "again", "fires", "notices", "min gap");
  for (const auto& f : c_faults) {
    // Without the proof (an operator that knows only the message shapes:
    // the hop proof alone), and with it.
    for (bool stamped : {false, true}) {
      const fault_figures r = figures_of(cartest::drive_through_fault(f, stamped));
      if (!r.ok) {
        std::printf("%-28s %-8s did not run\n", f.what, stamped ? "yes" : "no");
        continue;
      }
      std::printf("%-28s %-8s %8zu %8lldms %8lldms %6zu %8zu %6lldms\n", f.what, stamped ? "yes" : "no",
                  r.stale_acted, r.oldest_ms, r.again_ms, r.fires, r.notices, r.notice_gap_ms);
    }
  }
  std::printf("(stale: acted on more than %lld ms after its send; oldest: the oldest acted on, at its arrival;\n"
              " again: from the fault's end to the first move on fresh input; -1: never; notices: the vehicle's\n"
              " notices of refusal heard beside the broker, min gap: the shortest time between two)\n",
              c_window_ms);
  required_row();
}

// Drives for the given time, a new val at every send, through the rig's
// link; for each send acted on, the time from its send to its write.
struct drive_figures {
  size_t sent = 0, acted = 0;
  std::vector<long long> latency_us;
  std::vector<long long> notices_ns;
};

drive_figures drive_cycling(cartest::lab_rig& r, bool stamped, std::chrono::seconds length) {
  drive_figures out;
  cartest::stick_place place = r.operator_side(stamped);
  place.cycle = true;
  cartest::operator_stick stick(*r.b, place);
  cartest::mqtt_client notices(*r.b);
  if (!stick.connected() || !notices.subscribe(r.id)) return out;
  if (stamped) stick.client().wait_count("dev_probe/" + r.id, 1, 10s);
  stick.set(1);
  stick.start();
  std::this_thread::sleep_for(length);
  stick.stop();
  std::this_thread::sleep_for(1500ms);
  r.car->kill_now();
  const auto sends = stick.sends();
  const auto writes = cartest::throttle_writes(*r.car);
  out.sent = sends.size();
  for (const auto& h : cartest::heard_drives(r.box, stick)) {
    if (!cartest::acted(h)) continue;
    ++out.acted;
    for (const auto& w : writes)
      if (w.count == h.count && w.ns >= h.ns) {
        out.latency_us.push_back((w.ns - sends[h.send].ns) / 1000);
        break;
      }
  }
  for (const auto& m : notices.messages(r.id))
    if (m.payload.find(cartest::c_fresh_notice_mark) != std::string::npos)
      out.notices_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(m.at.time_since_epoch()).count());
  return out;
}

long long percentile(std::vector<long long> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct delay_row {
  const char* what;
  std::chrono::milliseconds one_way, jitter;  // round trip 2 x (one_way + jitter / 2) on average
};

void delay_and_latency_rows() {
  std::printf("\n%-30s %-6s %6s %6s %8s %10s %10s %8s %8s\n", "link (car 0101, 10 Hz, 15 s)", "proof", "sent",
              "acted", "share", "p50", "p99", "notices", "min gap");
  const delay_row rows[] = {
      {"clean", 0ms, 0ms},
      {"round trip 200 ms, jitter 50", 75ms, 50ms},
      {"round trip 600 ms, jitter 100", 250ms, 100ms},
      {"round trip 900 ms, jitter 100", 400ms, 100ms},
  };
  long long clean_p50[2] = {-1, -1}, clean_p99[2] = {-1, -1};
  for (const auto& row : rows) {
    for (bool stamped : {false, true}) {
      cartest::lab_rig r;
      if (!r.up("", {}, cartest::lab_rig::relay_at::this_side)) {
        std::printf("%-30s did not run\n", row.what);
        continue;
      }
      r.via->set_delay(row.one_way, row.jitter);
      // The slow link's first connection and the first probes' answers.
      std::this_thread::sleep_for(2s);
      const drive_figures d = drive_cycling(r, stamped, 15s);
      if (&row == &rows[0]) {
        clean_p50[stamped] = percentile(d.latency_us, 0.5);
        clean_p99[stamped] = percentile(d.latency_us, 0.99);
      }
      long long gap = -1;
      for (size_t k = 1; k < d.notices_ns.size(); ++k) {
        const long long g = ms_of(d.notices_ns[k] - d.notices_ns[k - 1]);
        gap = gap < 0 ? g : std::min(gap, g);
      }
      std::printf("%-30s %-6s %6zu %6zu %7.1f%% %8.2fms %8.2fms %8zu %6lldms\n", row.what, stamped ? "yes" : "no",
                  d.sent, d.acted, d.sent == 0 ? 0.0 : 100.0 * static_cast<double>(d.acted) / static_cast<double>(d.sent),
                  static_cast<double>(percentile(d.latency_us, 0.5)) / 1000.0,
                  static_cast<double>(percentile(d.latency_us, 0.99)) / 1000.0, d.notices_ns.size(), gap);
    }
  }
  std::printf("(p50, p99: from the operator's send to the vehicle's write, ms; the added latency is a row's\n"
              " p50 less the clean link's; share: of the commands sent)\n");
  if (clean_p50[0] > 0 && clean_p99[0] > 0)
    std::printf("clean link, with the proof against without: p50 %.2f, p99 %.2f\n",
                static_cast<double>(clean_p50[1]) / static_cast<double>(clean_p50[0]),
                static_cast<double>(clean_p99[1]) / static_cast<double>(clean_p99[0]));
}

// The vehicle's wire, standing and driven at 10 Hz (stamped), through a
// relay in its own namespace: passing everything, with the default settings
// (a standing vehicle probes every 500 ms for its first ten minutes while
// the proof is not required, for peers that have only the hop proof) and
// with CAR_FRESH_REQUIRE=1 (every 8 s at rest, as after those ten minutes);
// then answering the freshness probes itself so that only the rest crosses
// the wire: the traffic of a vehicle without them (heartbeats, turret
// reports, keepalives, the commands, and their TCP).
void wire_rows() {
  constexpr auto c_length = 30s;
  std::printf("\n%-24s %-12s %10s %10s %10s %10s\n", "wire (30 s each)", "probes", "B/s", "packets/s", "B/s ratio",
              "pkt ratio");
  const std::pair<const char*, const char*> vehicles[] = {{"car 0101", "12010100000001"},
                                                          {"tank 0203", "12020300000001"}};
  struct mode {
    const char* what;
    bool strip, require;
  };
  const mode modes[] = {{"taken off", true, false}, {"default", false, false}, {"required", false, true}};
  for (const auto& [name, id] : vehicles) {
    for (bool driven : {false, true}) {
      double base_b = 0, base_p = 0;
      for (const mode& m : modes) {
        char title[64];
        std::snprintf(title, sizeof title, "%s %s", name, driven ? "driven" : "standing");
        cartest::lab_rig r;
        r.id = id;
        std::map<std::string, std::string> env;
        if (m.require) env["CAR_FRESH_REQUIRE"] = "1";
        if (!r.up("", env, cartest::lab_rig::relay_at::vehicle, m.strip)) {
          std::printf("%-24s %-12s did not run\n", title, m.what);
          continue;
        }
        cartest::operator_stick stick(*r.b, r.operator_side(true));
        if (!stick.connected()) continue;
        stick.client().wait_count("dev_probe/" + std::string(id), 1, 10s);
        // Past the start-up's own traffic (subscriptions, settings).
        std::this_thread::sleep_for(3s);
        if (driven) {
          stick.set(100);
          stick.start();
        }
        const auto from = r.lab.wire();
        std::this_thread::sleep_for(c_length);
        const auto to = r.lab.wire();
        stick.stop();
        r.car->kill_now();
        const double secs = std::chrono::duration<double>(c_length).count();
        const double b = static_cast<double>(to.bytes - from.bytes) / secs;
        const double p = static_cast<double>(to.packets - from.packets) / secs;
        if (m.strip) {
          base_b = b;
          base_p = p;
          std::printf("%-24s %-12s %10.0f %10.1f\n", title, m.what, b, p);
        } else {
          std::printf("%-24s %-12s %10.0f %10.1f %9.2fx %9.2fx\n", title, m.what, b, p, base_b > 0 ? b / base_b : 0.0,
                      base_p > 0 ? p / base_p : 0.0);
        }
      }
    }
  }
  std::printf("(IP bytes and packets both ways across the vehicle's veth, nftables counters; ratio: against the\n"
              " same vehicle with its probes taken off)\n");
}

// The proof's cost on a clean link: runs with and without it in turn, three
// each, so that the machine's drift between runs falls on both.
void latency_rows() {
  std::printf("\n%-34s %10s %10s %10s %10s\n", "clean link (car 0101, 10 Hz, 15 s)", "p50 no", "p50 yes", "p99 no",
              "p99 yes");
  std::vector<double> r50, r99;
  for (int run = 0; run < 3; ++run) {
    long long p50[2] = {-1, -1}, p99[2] = {-1, -1};
    for (bool stamped : {run % 2 == 1, run % 2 == 0}) {
      cartest::lab_rig r;
      if (!r.up()) return;
      std::this_thread::sleep_for(1s);
      const drive_figures d = drive_cycling(r, stamped, 15s);
      p50[stamped] = percentile(d.latency_us, 0.5);
      p99[stamped] = percentile(d.latency_us, 0.99);
    }
    std::printf("%-34s %8.3fms %8.3fms %8.3fms %8.3fms\n", ("run " + std::to_string(run + 1)).c_str(), p50[0] / 1000.0,
                p50[1] / 1000.0, p99[0] / 1000.0, p99[1] / 1000.0);
    r50.push_back(static_cast<double>(p50[1]) / static_cast<double>(p50[0]));
    r99.push_back(static_cast<double>(p99[1]) / static_cast<double>(p99[0]));
  }
  std::sort(r50.begin(), r50.end());
  std::sort(r99.begin(), r99.end());
  std::printf("with the proof against without (median of the runs): p50 %.2f, p99 %.2f\n", r50[1], r99[1]);
}

}  // namespace

int main(int argc, char** argv) {
  {
    cartest::link_lab probe;
    if (!probe.ready()) {
      std::printf("path rows skipped: %s\n", probe.why().c_str());
      return 0;
    }
  }
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "faults") fault_rows();
  if (only.empty() || only == "delay") delay_and_latency_rows();
  if (only.empty() || only == "latency") latency_rows();
  if (only.empty() || only == "wire") wire_rows();
  return 0;
}
