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
// moving write after from_ns follows an acted-on drive of its count.
void check_nothing_stale_drove(const cartest::fault_run& run, long long from_ns) {
  for (const auto& h : run.heard) {
    EXPECT_GE(h.send, 0) << "a drive that names no send of the stick";
    if (cartest::acted(h))
      EXPECT_LE(ms_of(h.age_ns), c_arrival_bound_ms)
          << "send " << h.send << " (count " << h.count << ") acted on " << ms_of(h.age_ns) << " ms after it went";
  }
  for (const auto& w : run.writes) {
    if (w.ns < from_ns || w.count == 75) continue;
    EXPECT_TRUE(std::any_of(run.heard.begin(), run.heard.end(),
                            [&](const auto& h) { return cartest::acted(h) && h.count == w.count && h.ns <= w.ns; }))
        << "a write of count " << w.count << " that no drive acted on explains";
  }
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

  for (const auto& w : run.writes)
    EXPECT_FALSE(w.ns > run.fault_ns && w.count == 55)
        << "a command from inside the fault drove " << ms_of(w.ns - run.back_ns) << " ms after its end";
  for (long long ns : run.fire_writes_ns)
    EXPECT_LT(ns, run.fault_ns) << "the fire sent inside the fault went off " << ms_of(ns - run.back_ns)
                                << " ms after its end";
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
    for (const auto& w : run.writes) EXPECT_FALSE(w.ns > run.back_ns && w.count != 75) << w.count;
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
  const long long stamped_from = cartest::now_ns();
  cartest::operator_stick stamped(*r.b, r.operator_side(true));
  ASSERT_TRUE(stamped.connected());
  ASSERT_TRUE(stamped.client().wait_count("dev_probe/" + cartest::c_lab_id, 1, 10s));
  stamped.set(150);
  stamped.start();
  EXPECT_TRUE(r.car->wait_trace("pwmWrite 21 60", 5s)) << "the stamped operator did not drive";
  stamped.stop();
  r.car->kill_now();
  for (const auto& w : cartest::throttle_writes(*r.car))
    EXPECT_FALSE(w.ns < stamped_from && w.count != 75) << "an unstamped command moved the vehicle: " << w.count;
  for (const auto& l : r.car->trace())
    EXPECT_EQ(l.find(" digitalWrite " + std::to_string(cartest::c_lab_fire_pin) + " 1"), std::string::npos) << l;
}

// A slow but sound link (round trip about 600 ms, 250-350 ms each way) keeps
// the vehicle drivable with the proof: the benchmark finds at least 95 % of
// the commands acted on; the test asks for 80 %, which a preempted thread on
// a busy machine does not break.
TEST(LinkPathDelayE2E, ARoundTripOf600MsWithJitterKeepsTheVehicleDrivable) {
  cartest::lab_rig r;
  if (!r.lab.ready()) GTEST_SKIP() << "no network namespace: " << r.lab.why();
  ASSERT_TRUE(r.up("", {}, cartest::lab_rig::relay_at::this_side)) << r.car->stdout_text();
  r.via->set_delay(250ms, 100ms);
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
  EXPECT_GE(static_cast<double>(acted), 0.8 * static_cast<double>(sent)) << acted << " of " << sent << " acted on";
  for (const auto& h : heard)
    if (cartest::acted(h)) EXPECT_LE(ms_of(h.age_ns), c_arrival_bound_ms) << "send " << h.send;
  RecordProperty("acted", std::to_string(acted));
  RecordProperty("sent", std::to_string(sent));
}
