// The proof that a message is fresh, on a clock of the test's own: which
// messages pass, when probes go out, and when the link counts as silent.
#include <gtest/gtest.h>

#include "mqtt/mqtt_fresh.h"

using namespace std::chrono_literals;

namespace {

const fresh_clock::time_point t0 = fresh_clock::time_point{} + 1000s;

}  // namespace

TEST(FreshLink, AMessageIsFreshOnlyWithinTheMaximumAgeOfTheNewestAnsweredProbe) {
  struct row {
    const char* what;
    bool acked;
    fresh_clock::duration arrival;  // after the probe went
    bool fresh;
  };
  const row rows[] = {
      {"before any answer", false, 10ms, false},
      {"just after the answer", true, 10ms, true},
      {"at the maximum age", true, c_fresh_max_age, true},
      {"past the maximum age", true, c_fresh_max_age + 1ms, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fresh_link f;
    fresh_link_start(f);
    fresh_probe_sent(f, 7, t0);
    if (r.acked) { EXPECT_TRUE(fresh_probe_acked(f, 7)); }
    EXPECT_EQ(fresh_message_ok(f, t0 + r.arrival), r.fresh);
  }
}

TEST(FreshLink, WithoutAnyConnectionEveryMessagePasses) {
  fresh_link f;
  EXPECT_TRUE(fresh_message_ok(f, t0));
}

TEST(FreshLink, AnAnswerAfterALongSilenceProvesOnlyWhatFollowsIt) {
  fresh_link f;
  fresh_link_start(f);
  fresh_probe_sent(f, 1, t0);
  ASSERT_TRUE(fresh_probe_acked(f, 1));
  // The link goes silent; probes go on, unanswered.
  for (int k = 1; k <= 5; ++k) fresh_probe_sent(f, 1 + k, t0 + k * c_probe_period_idle);
  EXPECT_EQ(fresh_oldest_wait(f, t0 + 3s), 3s - c_probe_period_idle);
  // The backlog arrives first: the newest proof is 3 s old.
  EXPECT_FALSE(fresh_message_ok(f, t0 + 3s));
  // Then the answers, in order; the newest proves what comes after it.
  for (int k = 1; k <= 5; ++k) EXPECT_TRUE(fresh_probe_acked(f, 1 + k));
  EXPECT_TRUE(fresh_message_ok(f, t0 + 3s));
  EXPECT_EQ(fresh_oldest_wait(f, t0 + 3s), fresh_clock::duration::zero());
  // An answer to something that was no probe proves nothing.
  EXPECT_FALSE(fresh_probe_acked(f, 99));
}

TEST(FreshLink, ProbesGoFasterWhileCommandsComeAndStopWhenTooManyWait) {
  fresh_link f;
  fresh_link_start(f);
  EXPECT_TRUE(fresh_probe_due(f, t0));
  fresh_probe_sent(f, 1, t0);
  fresh_probe_acked(f, 1);
  EXPECT_EQ(fresh_next_probe(f), t0 + c_probe_period_idle);
  fresh_message_ok(f, t0 + 50ms);
  EXPECT_EQ(fresh_next_probe(f), t0 + c_probe_period_active);
  // Commands stopped long ago: back to the idle rate.
  fresh_probe_sent(f, 2, t0 + c_probe_active_for + 1s);
  fresh_probe_acked(f, 2);
  EXPECT_EQ(fresh_next_probe(f), t0 + c_probe_active_for + 1s + c_probe_period_idle);
  // Unanswered probes pile up to the bound, then no more go out.
  fresh_clock::time_point t = t0 + 10s;
  for (size_t k = 0; k < c_probes_in_flight_max; ++k, t += c_probe_period_idle) {
    ASSERT_TRUE(fresh_probe_due(f, t));
    fresh_probe_sent(f, 10 + static_cast<int>(k), t);
  }
  EXPECT_FALSE(fresh_probe_due(f, t + 1h));
  // With no probe to send, the next thing to do is to find the link silent:
  // nothing to wake for before.
  EXPECT_EQ(fresh_next_wake(f), t0 + 10s + c_link_silent);
}

TEST(FreshLink, TheLoopWakesForTheNextProbeOrTheOverdueAnswerWhicheverComesFirst) {
  fresh_link f;
  fresh_link_start(f);
  fresh_probe_sent(f, 1, t0);
  // One unanswered probe: the next probe comes first.
  EXPECT_EQ(fresh_next_wake(f), t0 + c_probe_period_idle);
  fresh_probe_acked(f, 1);
  EXPECT_EQ(fresh_next_wake(f), t0 + c_probe_period_idle);
}
