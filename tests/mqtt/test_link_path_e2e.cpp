// Faults on the whole path from the operator's hand to the vehicle, for real
// (tests/support/link_lab.h): the operator in a network namespace of its own
// behind a veth pair and nftables, the vehicle in another, the broker between
// them. The operator drives a car 0101 at 10 Hz, each command numbered and
// timed by its send, and gives the proof of freshness (the newest token of
// the vehicle's probes, its own clock's time of the input). The vehicle's
// black box tells when each command arrived and what was made of it, the
// GPIO trace what the vehicle did and when (both on the monotonic clock this
// test reads too).
//
// What is held up before the broker writes to the vehicle's socket (the
// operator's send buffer, a paused broker's backlog, a bridge's queue, a
// broker whose acknowledgements overtake what it forwards) the broker hop's
// proof cannot see; the end-to-end proof must. The figures without the proof
// are the benchmark's (bench/bench_path.cpp).
//
// Skipped, with a line saying why, where the machine cannot make namespaces
// (not root, no ip or nft).
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/support/link_lab.h"

using namespace std::chrono_literals;

namespace {

// The proof bounds the input's age by the vehicle's clock to the window;
// the margin is for the readings around it (the send's taken just before
// the publish, the arrival's just before the verdict).
constexpr long long c_window_ms = 1000;
constexpr long long c_arrival_bound_ms = c_window_ms + 50;

long long ms_of(long long ns) { return ns / 1000000; }

// Nothing acted on arrived later than the bound after its send, and every
// moving write after from_ns follows an acted-on drive of its count. Each
// kind of fault is told once, with its count and its first case.
void check_nothing_stale_drove(const cartest::fault_run& run, long long from_ns) {
  size_t nameless = 0, stale = 0, unexplained = 0;
  std::string first_stale;
  for (const auto& h : run.heard) {
    nameless += h.send < 0;
    if (cartest::acted(h) && ms_of(h.age_ns) > c_arrival_bound_ms && stale++ == 0)
      first_stale = "send " + std::to_string(h.send) + " (count " + std::to_string(h.count) + ") acted on " +
                    std::to_string(ms_of(h.age_ns)) + " ms after it went, by proof " + std::to_string(h.proof) +
                    " with bound " + std::to_string(h.bound_ms) + " ms";
  }
  for (const auto& w : run.writes) {
    if (w.ns < from_ns || w.count == 75) continue;
    unexplained += !std::any_of(run.heard.begin(), run.heard.end(), [&](const auto& h) {
      return cartest::acted(h) && h.count == w.count && h.ns <= w.ns;
    });
  }
  EXPECT_EQ(nameless, 0u) << "drives that name no send of the stick";
  EXPECT_EQ(stale, 0u) << "commands acted on past the window; the first: " << first_stale;
  EXPECT_EQ(unexplained, 0u) << "moving writes that no acted-on drive explains";
}

class LinkPathFaultE2E : public testing::TestWithParam<cartest::path_fault> {};

}  // namespace

// Inside the fault the operator drives with a second val and fires once;
// none of that is less than 1.2 s old when the fault ends, so none of it may
// move the vehicle or fire. Driving on, the vehicle moves again within 2 s
// of the first fresh command's arrival; let go, it stays at rest.
TEST_P(LinkPathFaultE2E, NothingOlderThanTheWindowDrivesOrFiresAndFreshInputDrivesAgain) {
  const cartest::path_fault& f = GetParam();
  const cartest::fault_run run = cartest::drive_through_fault(f, true);
  if (run.no_lab) GTEST_SKIP() << "no network namespace: " << run.why;
  ASSERT_TRUE(run.ok) << run.why;

  size_t held_back_writes = 0, fires = 0;
  long long first_write = 0, first_fire = 0;
  for (const auto& w : run.writes)
    if (w.ns > run.fault_ns && w.count == 55 && held_back_writes++ == 0) first_write = ms_of(w.ns - run.back_ns);
  for (long long ns : run.fire_writes_ns)
    if (ns > run.fault_ns && fires++ == 0) first_fire = ms_of(ns - run.back_ns);
  EXPECT_EQ(held_back_writes, 0u) << "moving writes of commands from inside the fault; the first " << first_write
                                  << " ms after its end";
  EXPECT_EQ(fires, 0u) << "the fire sent inside the fault went off " << first_fire << " ms after its end";
  check_nothing_stale_drove(run, 0);

  if (f.still_driving) {
    // The first command with the last val that arrived fresh, and the first
    // write of its count after the fault.
    long long fresh_arrival = -1, moved = -1;
    for (const auto& h : run.heard)
      if (h.count == 60 && h.ns > run.back_ns && ms_of(h.age_ns) <= 300) {
        fresh_arrival = h.ns;
        break;
      }
    for (const auto& w : run.writes)
      if (w.ns > run.back_ns && w.count == 60) {
        moved = w.ns;
        break;
      }
    ASSERT_GE(fresh_arrival, 0) << "no fresh command arrived after the fault";
    ASSERT_GE(moved, 0) << "never drove again after the fault";
    EXPECT_LT(ms_of(moved - fresh_arrival), 2000);
    RecordProperty("again_after_end_ms", std::to_string(ms_of(moved - run.back_ns)));
  } else {
    EXPECT_EQ(std::count_if(run.writes.begin(), run.writes.end(),
                            [&](const auto& w) { return w.ns > run.back_ns && w.count != 75; }),
              0)
        << "moving writes after the fault, the stick let go inside it";
  }
  // What piled up was refused, and the operator was told, at most once a
  // second (the margin is for the notices' own trip here).
  EXPECT_GE(run.notices_ns.size(), 1u) << "refused commands, and no notice said so";
  for (size_t k = 1; k < run.notices_ns.size(); ++k)
    EXPECT_GE(ms_of(run.notices_ns[k] - run.notices_ns[k - 1]), 800) << "notice " << k;
  long long oldest = -1;
  for (const auto& h : run.heard)
    if (cartest::acted(h)) oldest = std::max(oldest, ms_of(h.age_ns));
  RecordProperty("oldest_acted_at_arrival_ms", std::to_string(oldest));
}

// The bridge row's cut is the longest: 20 s, the bridge noticing it after
// its keepalive (5 s) and coming back within seconds of its end.
INSTANTIATE_TEST_SUITE_P(
    Faults, LinkPathFaultE2E,
    testing::Values(
        cartest::path_fault{"operator cut 3 s, held", cartest::path_fault_kind::operator_cut, 3000ms, true},
        cartest::path_fault{"operator cut 10 s, held", cartest::path_fault_kind::operator_cut, 10000ms, true},
        cartest::path_fault{"operator cut 10 s, let go", cartest::path_fault_kind::operator_cut, 10000ms, false},
        cartest::path_fault{"broker paused 3 s", cartest::path_fault_kind::broker_pause, 3000ms, true},
        cartest::path_fault{"bridge cut 20 s", cartest::path_fault_kind::bridge_cut, 20000ms, true},
        cartest::path_fault{"PUBACK overtakes 3 s", cartest::path_fault_kind::reorder, 3000ms, true}));

// A fleet whose app gives the proof requires it: an operator that does not
// give it never moves the vehicle nor fires, on a clean link, while one that
// gives it drives the same vehicle at once.
TEST(LinkPathRequiredE2E, WithTheProofRequiredAnUnstampedCommandNeverMovesTheVehicle) {
  cartest::lab_rig r;
  if (!r.lab.ready()) GTEST_SKIP() << "no network namespace: " << r.lab.why();
  ASSERT_TRUE(r.up("", {{"CAR_FRESH_REQUIRE", "1"}})) << r.car->stdout_text();
  {
    cartest::operator_stick plain(*r.b, r.operator_side(false));
    ASSERT_TRUE(plain.connected());
    plain.set(100);
    plain.fire(cartest::c_lab_fire_pin);
    plain.start();
    std::this_thread::sleep_for(3s);
  }
  EXPECT_TRUE(r.car->wait_log("carries no end-to-end proof", 1s)) << "the unstamped commands were never refused";
  const long long stamped_from = cartest::now_ns();
  cartest::operator_stick stamped(*r.b, r.operator_side(true));
  ASSERT_TRUE(stamped.connected());
  ASSERT_TRUE(stamped.client().wait_count("dev_probe/" + cartest::c_lab_id, 1, 10s));
  stamped.set(150);
  stamped.start();
  EXPECT_TRUE(r.car->wait_trace("pwmWrite 21 60", 5s)) << "the stamped operator did not drive";
  stamped.stop();
  r.car->kill_now();
  const auto writes = cartest::throttle_writes(*r.car);
  EXPECT_EQ(std::count_if(writes.begin(), writes.end(),
                          [&](const auto& w) { return w.ns < stamped_from && w.count != 75; }),
            0)
      << "unstamped commands moved the vehicle";
  const std::string fire_on = " digitalWrite " + std::to_string(cartest::c_lab_fire_pin) + " 1";
  const auto trace = r.car->trace();
  EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                          [&](const auto& l) { return l.find(fire_on) != std::string::npos; }),
            0)
      << "the unstamped fire went off";
}

// Slow but sound links keep the vehicle drivable with the proof. Each way
// the relay holds every byte a fixed time plus up to 100 ms of jitter, in
// order. At a round trip of about 600 ms the benchmark finds every command
// acted on (the target is 95 %); at about 900 ms too, where the broker
// hop's proof alone acts on under half (its proof is a probe's round trip
// old when the command comes). The shares asked here leave a busy machine's
// preempted threads their due.
namespace {

struct delay_row {
  const char* what;
  std::chrono::milliseconds one_way;
  double share;  // of the commands sent, acted on at least
};

class LinkPathDelayE2E : public testing::TestWithParam<delay_row> {};

}  // namespace

TEST_P(LinkPathDelayE2E, ASlowLinkWithJitterKeepsTheVehicleDrivable) {
  const delay_row& row = GetParam();
  cartest::lab_rig r;
  if (!r.lab.ready()) GTEST_SKIP() << "no network namespace: " << r.lab.why();
  ASSERT_TRUE(r.up("", {}, cartest::lab_rig::relay_at::this_side)) << r.car->stdout_text();
  r.via->set_delay(row.one_way, 100ms);
  cartest::stick_place place = r.operator_side(true);
  place.cycle = true;
  cartest::operator_stick stick(*r.b, place);
  ASSERT_TRUE(stick.connected());
  ASSERT_TRUE(stick.client().wait_count("dev_probe/" + cartest::c_lab_id, 2, 10s));
  stick.set(1);
  stick.start();
  std::this_thread::sleep_for(10s);
  stick.stop();
  std::this_thread::sleep_for(1500ms);
  r.car->kill_now();
  const auto heard = cartest::heard_drives(r.box, stick);
  const auto acted = std::count_if(heard.begin(), heard.end(), [](const auto& h) { return cartest::acted(h); });
  const size_t sent = stick.sends().size();
  EXPECT_GE(static_cast<double>(acted), row.share * static_cast<double>(sent)) << acted << " of " << sent << " acted on";
  const auto stale = std::count_if(heard.begin(), heard.end(), [](const auto& h) {
    return cartest::acted(h) && ms_of(h.age_ns) > c_arrival_bound_ms;
  });
  EXPECT_EQ(stale, 0) << "commands acted on past the window";
  RecordProperty("acted", std::to_string(acted));
  RecordProperty("sent", std::to_string(sent));
}

INSTANTIATE_TEST_SUITE_P(Delays, LinkPathDelayE2E,
                         testing::Values(delay_row{"round trip about 600 ms", 250ms, 0.8},
                                         delay_row{"round trip about 900 ms", 400ms, 0.7}));
