// A bad network between the vehicle and its broker, for real
// (tests/support/link_lab.h): the controller in a network namespace of the
// test's own behind a veth pair and nftables. The operator drives a car 0101
// at 10 Hz as the app does, with vals whose throttle counts tell the commands
// apart and a number in each that names its send. The vehicle's black box
// tells when each command arrived and what was made of it, the GPIO trace
// what the vehicle did and when (both in monotonic nanoseconds, the test's
// own clock).
//
// Skipped, with a line saying why, where the machine cannot make namespaces
// (not root, no ip or nft).
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/support/link_lab.h"

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

// The vehicle acts on a command only when it is proved at most 1 s old at
// its arrival. The age is taken there, from the black box's arrival record;
// the margin is for the clock readings around it (the send's taken just
// before the publish, the arrival's just before the verdict's) and the
// loopback hop from the operator to the broker.
constexpr long long c_arrival_bound_ms = 1000 + 50;
constexpr const char* c_not_fresh = "not proved fresh";

long long ms_of(long long ns) { return ns / 1000000; }

// What the black box heard against what the vehicle did: every drive it
// heard names a send of the stick; none acted on was older than the bound at
// its arrival, and every one older than that is recorded as dropped for not
// being proved fresh; every moving write from from_ns on comes after an
// acted-on drive of its count. The oldest age at arrival of one acted on, ms.
long long check_heard(const std::vector<cartest::heard_drive>& heard, const std::vector<cartest::write_rec>& writes,
                      long long from_ns) {
  long long oldest = -1;
  for (const auto& h : heard) {
    EXPECT_GE(h.send, 0) << "a drive that names no send of the stick";
    if (cartest::acted(h)) oldest = std::max(oldest, ms_of(h.age_ns));
    if (h.age_ns > c_arrival_bound_ms * 1000000) {
      EXPECT_TRUE(h.verdict == static_cast<int>(blackbox::verdict::dropped) && h.reason == c_not_fresh)
          << "send " << h.send << " (count " << h.count << ") arrived " << ms_of(h.age_ns) << " ms after it went: "
          << (cartest::acted(h) ? "acted on" : "verdict " + std::to_string(h.verdict) + " " + h.reason);
    }
  }
  for (const auto& w : writes) {
    if (w.ns < from_ns || w.count == 75) continue;
    EXPECT_TRUE(std::any_of(heard.begin(), heard.end(),
                            [&](const auto& h) { return cartest::acted(h) && h.count == w.count && h.ns <= w.ns; }))
        << "a write of count " << w.count << " that no drive acted on explains";
  }
  return oldest;
}

// The age at its write of the newest command that can have caused a moving
// write, for the record beside the ages at arrival.
long long oldest_at_write_ms(const std::vector<long long>& ages) {
  return ages.empty() ? -1 : *std::max_element(ages.begin(), ages.end());
}

struct outage_row {
  const char* what;
  std::chrono::milliseconds outage;
  bool still_driving;  // the operator drives through it and on after it
};

class LinkOutageE2E : public testing::TestWithParam<outage_row> {};

}  // namespace

// Before the outage the operator drives with one val; inside it with a
// second, then (the last 1.2 s, and on after it when still driving) a third.
// Nothing sent with the second val is less than 1.2 s old when the link is
// back: each of them the vehicle hears is dropped as not proved fresh, and no
// write of its count may follow the outage's start. Commands that piled up
// behind the link are dropped, and a vehicle still driven moves again within
// 2 s of the link's return.
TEST_P(LinkOutageE2E, NothingHeldBackDrivesAndFreshCommandsActAgainAtOnce) {
  const outage_row& row = GetParam();
  cartest::lab_rig r;
  if (!r.lab.ready()) GTEST_SKIP() << "no network namespace for the link test: " << r.lab.why();
  ASSERT_TRUE(r.up()) << r.car->stdout_text();
  cartest::operator_stick stick(*r.b);
  ASSERT_TRUE(stick.connected());
  stick.set(100);
  stick.start();
  ASSERT_TRUE(r.car->wait_trace("pwmWrite 21 68", 10s));
  std::this_thread::sleep_for(1s);

  const long long outage_ns = cartest::now_ns();
  const long long outage_wall = cartest::wall_ms();
  r.lab.drop_all();
  stick.set(200);
  std::this_thread::sleep_for(row.outage - 1200ms);
  stick.set(row.still_driving ? 150 : 0);
  std::this_thread::sleep_for(200ms);
  if (!row.still_driving) stick.set(0);
  std::this_thread::sleep_for(1000ms);
  const long long back_ns = cartest::now_ns();
  r.lab.clear();
  std::this_thread::sleep_for(4s);
  stick.stop();
  std::this_thread::sleep_for(700ms);
  r.car->kill_now();

  const auto writes = cartest::throttle_writes(*r.car);
  for (const auto& w : writes)
    EXPECT_FALSE(w.ns > outage_ns && w.count == 55) << "a command from inside the outage drove at "
                                                     << (w.ns - back_ns) / 1000000 << " ms after the link was back";
  if (row.still_driving) {
    long long first = -1;
    for (const auto& w : writes)
      if (w.ns > back_ns && w.count == 60 && first < 0) first = w.ns;
    ASSERT_GE(first, 0) << "never drove again after the link was back";
    EXPECT_LT((first - back_ns) / 1000000, 2000);
  } else {
    // Let go inside the outage: no moving write at all once the link is back.
    for (const auto& w : writes) EXPECT_FALSE(w.ns > back_ns && w.count != 75) << w.count;
  }
  const auto heard = cartest::heard_drives(r.box, stick);
  size_t held_back = 0;
  for (const auto& h : heard) {
    if (h.count != 55) continue;
    ++held_back;
    EXPECT_EQ(h.verdict, static_cast<int>(blackbox::verdict::dropped)) << "send " << h.send;
    EXPECT_EQ(h.reason, c_not_fresh) << "send " << h.send;
  }
  const long long oldest = check_heard(heard, writes, 0);
  EXPECT_GE(oldest, 0) << "no drive acted on";
  RecordProperty("oldest_acted_at_arrival_ms", std::to_string(oldest));
  RecordProperty("oldest_at_write_ms", std::to_string(oldest_at_write_ms(cartest::ages_ms(writes, stick, 0))));
  RecordProperty("held_back_heard", std::to_string(held_back));
  // A link silent past 4 s is noticed and named (4.5 s in the benchmark; the
  // bound leaves a busy machine its share).
  if (row.outage >= 5s) {
    const long long noticed = cartest::log_time_ms(*r.car, "broker link silent: no answer to a probe for ");
    ASSERT_GE(noticed, 0) << "the silent link was never noticed";
    EXPECT_GE(noticed - outage_wall, 3900);
    EXPECT_LT(noticed - outage_wall, 8000);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outages, LinkOutageE2E,
    testing::Values(outage_row{"3 s, let go inside", 3000ms, false}, outage_row{"3 s, still driving", 3000ms, true},
                    outage_row{"10 s, let go inside", 10000ms, false},
                    outage_row{"10 s, still driving", 10000ms, true}));

// A lossy link for 14 s while the operator drives on, a new val every
// second: nothing acted on was more than 1 s old at its arrival. Where a
// fifth of the packets go, fresh commands keep getting through (over 110 of
// 130 in the benchmark) and some must act; where half go, TCP's
// retransmissions hold the stream back for seconds at a time, and how many
// get through is chance (from none to about 60 of 130 in the benchmark), so
// that row asks only that nothing stale drives.
namespace {

struct loss_row {
  const char* what;
  int percent;
  bool some_act;  // at least one command sent in the loss is acted on
};

class LinkLossE2E : public testing::TestWithParam<loss_row> {};

}  // namespace

TEST_P(LinkLossE2E, NothingOlderThanASecondDrives) {
  const loss_row& row = GetParam();
  cartest::lab_rig r;
  if (!r.lab.ready()) GTEST_SKIP() << "no network namespace for the link test: " << r.lab.why();
  ASSERT_TRUE(r.up()) << r.car->stdout_text();
  const cartest::loss_run run = cartest::drive_through_loss(r, row.percent);
  ASSERT_TRUE(run.ok);
  const long long oldest = check_heard(run.heard, run.writes, 0);
  const auto acted_in_loss = std::count_if(run.heard.begin(), run.heard.end(),
                                           [&](const auto& h) { return cartest::acted(h) && h.ns > run.from_ns; });
  if (row.some_act) {
    EXPECT_GE(acted_in_loss, 1);
  }
  RecordProperty("acted_in_loss", std::to_string(acted_in_loss));
  RecordProperty("oldest_acted_at_arrival_ms", std::to_string(oldest));
  RecordProperty("oldest_at_write_ms", std::to_string(oldest_at_write_ms(run.ages_ms)));
}

INSTANTIATE_TEST_SUITE_P(Losses, LinkLossE2E,
                         testing::Values(loss_row{"a fifth of the packets", 20, true},
                                         loss_row{"half the packets", 50, false}));

// A first endpoint that drops every packet holds the attempt no longer than
// the attempt's 10 s: the vehicle is on the next one soon after, and says why.
TEST(LinkSilentEndpointE2E, AnEndpointThatNeverAnswersIsLeftAfterTheAttemptDeadline) {
  cartest::lab_rig r;
  if (!r.lab.ready()) GTEST_SKIP() << "no network namespace for the link test: " << r.lab.why();
  const int silent_port = cartest::free_loopback_port();
  r.lab.drop_port(silent_port);
  const auto start = steady::now();
  // Real pauses: the deadline is the point.
  ASSERT_TRUE(r.up(r.lab.host() + ":" + std::to_string(silent_port), {{"CAR_PAUSE_SCALE", "1"}}))
      << r.car->stdout_text();
  const auto took = steady::now() - start;
  EXPECT_GE(took, 9s);
  // The deadline, the failure's pause of at most 2 s, the start-up's settings
  // fetch and a busy machine's share.
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(r.car->wait_log("Failed to connect to broker: no answer within 10 s", 1s));
  r.car->kill_now();
}
