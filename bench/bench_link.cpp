// The link benchmark: the controller behind a real bad link (a network
// namespace, a veth pair and nftables; tests/support/link_lab.h), driven at
// 10 Hz as the app does. It measures the commands acted on and the age of the
// oldest one acted on at 20 % and 50 % packet loss (its age at its arrival,
// from the controller's black box), the same on a clean link, and the time
// from the start of an outage to the controller dropping the silent link.
//
//   build/bench/bench_link        (as root; prints a line and exits 0 elsewhere)
#include <algorithm>
#include <cstdio>
#include <thread>

#include "tests/support/link_lab.h"

using namespace std::chrono_literals;

namespace {

struct loss_result {
  size_t sent = 0, acted = 0;
  long long oldest_ms = -1;
};

loss_result drive_through_loss(int percent) {
  cartest::lab_rig r;
  loss_result out;
  if (!r.up()) return out;
  const cartest::loss_run run = cartest::drive_through_loss(r, percent);
  out.sent = run.sent;
  for (const auto& h : run.heard) {
    if (!cartest::acted(h) || h.ns < run.from_ns) continue;
    ++out.acted;
    out.oldest_ms = std::max(out.oldest_ms, h.age_ns / 1000000);
  }
  return out;
}

// An outage while the vehicle stands: ms from its start to the controller's
// line about the silent link, -1 if it never came.
long long silent_link_noticed_ms() {
  cartest::lab_rig r;
  if (!r.up()) return -1;
  std::this_thread::sleep_for(2s);
  const long long start = cartest::wall_ms();
  r.lab.drop_all();
  r.car->wait_log("broker link silent", 20s);
  r.car->kill_now();
  const long long at = cartest::log_time_ms(*r.car, "broker link silent");
  return at < 0 ? -1 : at - start;
}

}  // namespace

int main() {
  {
    cartest::link_lab probe;
    if (!probe.ready()) {
      std::printf("link rows skipped: %s\n", probe.why().c_str());
      return 0;
    }
  }
  std::printf("\n%-34s %10s %10s %14s %10s\n", "link (car 0101, 10 Hz, 14 s)", "sent", "acted", "oldest acted", "target");
  for (int percent : {0, 20, 50}) {
    const loss_result r = drive_through_loss(percent);
    char title[64];
    std::snprintf(title, sizeof title, percent == 0 ? "clean link" : "%d %% packet loss", percent);
    std::printf("%-34s %10zu %10zu %12lldms %10s\n", title, r.sent, r.acted, r.oldest_ms,
                percent == 0 ? "all, <=1000" : "<= 1000");
  }
  const long long noticed = silent_link_noticed_ms();
  std::printf("%-34s %9lldms %10s %14s %10s\n", "silent link noticed after", noticed, "", "", "<= 5000");
  return 0;
}
