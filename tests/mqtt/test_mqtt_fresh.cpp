// The proof that a message is fresh, on a clock of the test's own: which
// messages pass by either proof, when probes go out, when the link counts as
// silent, and when the operator is told of refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "mqtt/mqtt_fresh.h"

using namespace std::chrono_literals;

namespace {

const fresh_clock::time_point t0 = fresh_clock::time_point{} + 100000s;

const fresh_claim c_none{};

fresh_link armed_link(bool require = false, fresh_clock::time_point started = t0) {
  fresh_link f;
  fresh_link_setup(f, c_fresh_window_default, require, 0xfffffff0u, started);
  fresh_link_start(f);
  return f;
}

fresh_verdict legacy(fresh_link& f, fresh_clock::time_point at, bool moving = true) {
  return fresh_admit(f, fresh_claim_state::absent, c_none, moving, at);
}

// An operator whose clock reads the vehicle's minus 12345 s, and runs at
// 1 + rate_ppm millionths of the vehicle's.
struct operator_side {
  std::string clock = "op-a";
  double rate_ppm = 0;
  int64_t ms_at(fresh_clock::time_point vehicle) const {
    const double v_ms = std::chrono::duration<double, std::milli>(vehicle.time_since_epoch()).count();
    return static_cast<int64_t>(v_ms * (1 + rate_ppm * 1e-6)) - 12345000;
  }
  // A command whose input was taken at `taken` (vehicle time) with token.
  fresh_claim stamp(uint32_t token, fresh_clock::time_point taken) const { return {token, ms_at(taken), clock}; }
};

fresh_verdict stamped(fresh_link& f, const fresh_claim& c, fresh_clock::time_point arrival, bool moving = true) {
  return fresh_admit(f, fresh_claim_state::valid, c, moving, arrival);
}

// One probe round: a token issued at `at`, its probe acknowledged 20 ms later.
uint32_t probe(fresh_link& f, fresh_clock::time_point at, int mid) {
  const uint32_t token = fresh_token_issue(f, at);
  fresh_probe_sent(f, mid, at);
  fresh_probe_acked(f, mid, at + 20ms);
  return token;
}

}  // namespace

TEST(FreshLink, AMessageWithoutTheProofIsFreshOnlyWithinTheWindowOfTheNewestAnsweredProbe) {
  struct row {
    const char* what;
    bool acked;
    fresh_clock::duration arrival;  // after the probe went
    bool fresh;
  };
  const row rows[] = {
      {"before any answer", false, 10ms, false},
      {"just after the answer", true, 10ms, true},
      {"at the window", true, c_fresh_window_default, true},
      {"past the window", true, c_fresh_window_default + 1ms, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fresh_link f = armed_link();
    fresh_probe_sent(f, 7, t0);
    if (r.acked) { EXPECT_TRUE(fresh_probe_acked(f, 7, t0 + 5ms)); }
    const fresh_verdict v = legacy(f, t0 + r.arrival);
    EXPECT_EQ(v.ok, r.fresh);
    EXPECT_EQ(v.proof, r.acked ? fresh_proof::hop : fresh_proof::none);
    if (r.acked) { EXPECT_EQ(v.bound_ms, std::chrono::ceil<std::chrono::milliseconds>(r.arrival).count()); }
  }
}

TEST(FreshLink, WithoutAnyConnectionEveryMessagePasses) {
  fresh_link f;
  EXPECT_TRUE(legacy(f, t0).ok);
  EXPECT_TRUE(stamped(f, {1, 2, "x"}, t0).ok);
}

TEST(FreshLink, AnAnswerAfterALongSilenceProvesOnlyWhatFollowsIt) {
  fresh_link f = armed_link();
  fresh_probe_sent(f, 1, t0);
  ASSERT_TRUE(fresh_probe_acked(f, 1, t0 + 5ms));
  // The link goes silent; probes go on, unanswered.
  for (int k = 1; k <= 5; ++k) fresh_probe_sent(f, 1 + k, t0 + k * c_probe_period_idle);
  EXPECT_EQ(fresh_oldest_wait(f, t0 + 3s), 3s - c_probe_period_idle);
  // The backlog arrives first: the newest proof is 3 s old.
  EXPECT_FALSE(legacy(f, t0 + 3s).ok);
  // Then the answers, in order; the newest proves what comes after it.
  for (int k = 1; k <= 5; ++k) EXPECT_TRUE(fresh_probe_acked(f, 1 + k, t0 + 3s));
  EXPECT_TRUE(legacy(f, t0 + 3s).ok);
  EXPECT_EQ(fresh_oldest_wait(f, t0 + 3s), fresh_clock::duration::zero());
  // An answer to something that was no probe proves nothing.
  EXPECT_FALSE(fresh_probe_acked(f, 99, t0 + 3s));
}

// The end-to-end proof, each row on a link of its own: an operator who was
// calibrated (a command sent 30 ms after a token, 60 ms on the way) or not,
// then one command.
TEST(FreshLink, AStampedCommandActsOnlyWhenItsInputIsProvedWithinTheWindow) {
  enum class token_kind { newest, of_another_run, out_of_the_ring };
  struct row {
    const char* what;
    bool calibrated;
    token_kind token;
    fresh_clock::duration token_age;  // at arrival, of a token of this run
    fresh_clock::duration input_age;  // true age at arrival
    bool ok;
    fresh_refusal why;
    int64_t bound_min_ms, bound_max_ms;
  };
  const row rows[] = {
      {"fresh after calibration", true, token_kind::newest, 150ms, 60ms, true, fresh_refusal::none, 60, 95},
      {"a stale input (sent 2 s ago)", true, token_kind::newest, 2100ms, 2000ms, false, fresh_refusal::stale, 2000, 2035},
      // Calibration outlives the token: after a pause the first command acts
      // at once on the token heard before the pause.
      {"an old token, calibrated", true, token_kind::newest, 60s, 60ms, true, fresh_refusal::none, 60, 110},
      {"a fresh token, uncalibrated", false, token_kind::newest, 100ms, 60ms, true, fresh_refusal::none, 60, 102},
      // Uncalibrated, an old token bounds nothing better than its own age.
      {"an old token, uncalibrated", false, token_kind::newest, 4s, 60ms, false, fresh_refusal::stale, 3900, 4002},
      {"a token of another run", true, token_kind::of_another_run, 0ms, 60ms, false, fresh_refusal::unknown_token, -1, -1},
      {"a token of this run no longer kept", true, token_kind::out_of_the_ring, 0ms, 60ms, false, fresh_refusal::stale, -1, -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fresh_link f = armed_link();
    const operator_side op;
    fresh_clock::time_point now = t0;
    const uint32_t first = probe(f, now, 1);
    if (r.calibrated) {
      ASSERT_TRUE(stamped(f, op.stamp(first, now + 30ms), now + 90ms).ok);
      now += 1s;
    }
    const fresh_clock::time_point arrival = now + r.token_age;
    uint32_t token = probe(f, now, 2);
    if (r.token == token_kind::of_another_run) token = 12345;
    if (r.token == token_kind::out_of_the_ring) {
      for (size_t k = 0; k < c_tokens_kept; ++k) probe(f, now + 1ms, 3);
      token = first;
    }
    const fresh_verdict v = stamped(f, op.stamp(token, arrival - r.input_age), arrival);
    EXPECT_EQ(v.proof, fresh_proof::end_to_end);
    EXPECT_EQ(v.ok, r.ok);
    EXPECT_EQ(v.why, r.why);
    EXPECT_GE(v.bound_ms, r.bound_min_ms);
    EXPECT_LE(v.bound_ms, r.bound_max_ms);
  }
}

TEST(FreshLink, TheBoundNeverFallsBelowTheTrueAgeWhateverTheOperatorsClockRate) {
  // Calibrated once, then a command after a long pause whose input is
  // exactly the window old. With the drift allowance it never acts; a clock
  // 150 ppm fast would otherwise have shrunk the bound by 150 ms.
  for (const double ppm : {-150.0, 0.0, 150.0}) {
    SCOPED_TRACE(ppm);
    fresh_link f = armed_link();
    operator_side op;
    op.rate_ppm = ppm;
    const uint32_t token = probe(f, t0, 1);
    ASSERT_TRUE(stamped(f, op.stamp(token, t0 + 1ms), t0 + 2ms).ok);
    const fresh_clock::time_point later = t0 + 1000s;
    const fresh_verdict v = stamped(f, op.stamp(token, later - c_fresh_window_default - 1ms), later);
    EXPECT_FALSE(v.ok);
    EXPECT_GE(v.bound_ms, 1001);
    // The allowance is all it costs: 200 ppm of 1000 s.
    EXPECT_LE(v.bound_ms, 1001 + 200 + 150 * (ppm > 0 ? 0 : 2) + 5);
  }
}

TEST(FreshLink, TheClockTableKeepsTheMostRecentlyUsedClocks) {
  fresh_link f = armed_link();
  const uint32_t token = probe(f, t0, 1);
  std::vector<operator_side> ops(c_clocks_kept + 1);
  for (size_t k = 0; k < ops.size(); ++k) ops[k].clock = "op-" + std::to_string(k);
  // Every clock but the last calibrated; the first used again last.
  for (size_t k = 0; k + 1 < ops.size(); ++k)
    ASSERT_TRUE(stamped(f, ops[k].stamp(token, t0 + 1ms), t0 + 2ms + k * 1ms).ok);
  ASSERT_TRUE(stamped(f, ops[0].stamp(token, t0 + 50ms), t0 + 60ms).ok);
  // A new clock takes the place of the least recently used: the second.
  const fresh_clock::time_point later = t0 + 10s;
  EXPECT_FALSE(stamped(f, ops.back().stamp(token, later - 10ms), later).ok);  // uncalibrated, 10 s token
  EXPECT_TRUE(stamped(f, ops[0].stamp(token, later - 10ms), later).ok);
  EXPECT_TRUE(stamped(f, ops[2].stamp(token, later - 10ms), later).ok);
  EXPECT_FALSE(stamped(f, ops[1].stamp(token, later - 10ms), later).ok);
}

TEST(FreshLink, TheRequiringSettingRefusesMovingCommandsWithoutTheProofOnly) {
  struct row {
    const char* what;
    bool require;
    fresh_claim_state state;
    bool moving;
    bool ok;
    fresh_refusal why;
    fresh_proof proof;
  };
  const row rows[] = {
      {"not required: the hop proof", false, fresh_claim_state::absent, true, true, fresh_refusal::none, fresh_proof::hop},
      {"required, a drive without it", true, fresh_claim_state::absent, true, false, fresh_refusal::no_proof, fresh_proof::none},
      {"required, a request without it: the hop proof", true, fresh_claim_state::absent, false, true, fresh_refusal::none, fresh_proof::hop},
      {"a malformed claim never falls back", false, fresh_claim_state::malformed, false, false, fresh_refusal::bad_proof, fresh_proof::end_to_end},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fresh_link f = armed_link(r.require);
    probe(f, t0, 1);
    const fresh_verdict v = fresh_admit(f, r.state, c_none, r.moving, t0 + 50ms);
    EXPECT_EQ(v.ok, r.ok);
    EXPECT_EQ(v.why, r.why);
    EXPECT_EQ(v.proof, r.proof);
  }
}

TEST(FreshLink, ProbesGoFastWhileCommandsComeAndSlowlyAtRestOnceNoPeerNeedsTheHopProof) {
  // Not required: the hop proof's rate from the start for the grace.
  fresh_link f = armed_link(false, t0);
  EXPECT_TRUE(fresh_probe_due(f, t0));
  probe(f, t0, 1);
  EXPECT_EQ(fresh_next_probe(f), t0 + c_probe_period_idle);
  legacy(f, t0 + 50ms);
  EXPECT_EQ(fresh_next_probe(f), t0 + c_probe_period_active);
  // Commands stopped, grace over: the rest rate.
  fresh_clock::time_point t = t0 + c_legacy_grace + 1s;
  probe(f, t, 2);
  EXPECT_EQ(fresh_next_probe(f), t + c_probe_period_rest);
  // A stamped command: active, then the rest rate again (no grace).
  stamped(f, {0, 0, "x"}, t + 10ms);
  EXPECT_EQ(fresh_next_probe(f), t + c_probe_period_active);
  t += c_probe_active_for + 1s;
  probe(f, t, 3);
  EXPECT_EQ(fresh_next_probe(f), t + c_probe_period_rest);
  // A command without the proof brings back the grace's rate for its length.
  legacy(f, t + 10ms, false);
  t += c_probe_active_for + 1s;
  probe(f, t, 4);
  EXPECT_EQ(fresh_next_probe(f), t + c_probe_period_idle);
  t += c_legacy_grace;
  probe(f, t, 5);
  EXPECT_EQ(fresh_next_probe(f), t + c_probe_period_rest);
  // A command after the pause makes a probe due at once (on demand).
  EXPECT_TRUE(stamped(f, {0, 0, "y"}, t + 1s).ok == false);
  EXPECT_TRUE(fresh_probe_due(f, t + 1s));

  // Required: no grace from the start.
  fresh_link r = armed_link(true, t0);
  probe(r, t0, 1);
  EXPECT_EQ(fresh_next_probe(r), t0 + c_probe_period_rest);
}

TEST(FreshLink, ProbesStopWhenTooManyWaitAndTheLoopWakesForWhateverComesFirst) {
  fresh_link f = armed_link();
  fresh_probe_sent(f, 1, t0);
  // One unanswered probe: the next probe comes first.
  EXPECT_EQ(fresh_next_wake(f), t0 + c_probe_period_idle);
  fresh_probe_acked(f, 1, t0 + 1ms);
  EXPECT_EQ(fresh_next_wake(f), t0 + c_probe_period_idle);
  // Unanswered probes pile up to the bound, then no more go out.
  fresh_clock::time_point t = t0 + 10s;
  for (size_t k = 0; k < c_probes_in_flight_max; ++k, t += c_probe_period_idle) {
    ASSERT_TRUE(fresh_probe_due(f, t));
    fresh_probe_sent(f, 10 + static_cast<int>(k), t);
  }
  EXPECT_FALSE(fresh_probe_due(f, t + 1h));
  // With no probe to send, the next thing to do is to find the link silent.
  EXPECT_EQ(fresh_next_wake(f), t0 + 10s + c_link_silent);
}

TEST(FreshLink, RefusalsAreToldAtMostOnceASecondWithTheirCountAndReason) {
  fresh_link f = armed_link();
  fresh_probe_sent(f, 1, t0);
  fresh_probe_acked(f, 1, t0 + 120ms);
  EXPECT_FALSE(fresh_notice_due(f, t0));
  stamped(f, {5, 0, "x"}, t0 + 200ms);  // unknown token
  ASSERT_TRUE(fresh_notice_due(f, t0 + 200ms));
  fresh_notice n = fresh_notice_take(f, t0 + 200ms);
  EXPECT_EQ(n.refused, 1u);
  EXPECT_EQ(fresh_notice_payload(f, n),
            "{\"body\":{\"refused\":1,\"reason\":\"unknown token\",\"proof\":\"end-to-end\",\"bound_ms\":-1,"
            "\"round_trip_ms\":120,\"window_ms\":1000},\"head\":{\"message_type\":3006}}");
  // Three more within the second: told once, when it has passed.
  for (int k = 1; k <= 3; ++k) legacy(f, t0 + 1200ms + k * 100ms);
  EXPECT_FALSE(fresh_notice_due(f, t0 + 1199ms));
  EXPECT_EQ(fresh_next_wake(f), std::min(fresh_next_probe(f), t0 + 1200ms));
  ASSERT_TRUE(fresh_notice_due(f, t0 + 1500ms));
  n = fresh_notice_take(f, t0 + 1500ms);
  EXPECT_EQ(n.refused, 3u);
  EXPECT_EQ(n.last.why, fresh_refusal::stale);
  EXPECT_EQ(n.last.proof, fresh_proof::hop);
  // Acted commands are not told.
  EXPECT_FALSE(fresh_notice_due(f, t0 + 10s));
}

// A held stick at 10 Hz over a link of 600 ms round trip with jitter (each
// way 200 to 400 ms, drawn anew for every message), for 30 s: the bound is
// never below a command's true age, and with the default window at least
// 95 % of the commands act.
TEST(FreshLink, ASlowJitteryLinkStaysDrivableAndTheBoundNeverUnderstatesTheAge) {
  fresh_link f = armed_link();
  const operator_side op;
  std::mt19937 rng(27);
  std::uniform_int_distribution<int> way_ms(200, 400);
  struct event {
    fresh_clock::time_point at;
    int kind;  // 0: a probe goes (token issued), 1: a command arrives
    fresh_clock::time_point taken;
    size_t probe;  // the newest probe the operator had heard when taking the input
  };
  std::vector<event> events;
  std::vector<fresh_clock::time_point> issued, heard;
  for (auto t = t0; t < t0 + 30s; t += c_probe_period_active) {
    issued.push_back(t);
    heard.push_back(t + std::chrono::milliseconds(way_ms(rng)));
    events.push_back({t, 0, {}, 0});
  }
  for (auto t = t0 + 1s; t < t0 + 29s; t += 100ms) {
    size_t newest = issued.size();
    for (size_t k = 0; k < issued.size(); ++k)
      if (heard[k] <= t && (newest == issued.size() || heard[k] > heard[newest])) newest = k;
    if (newest == issued.size()) continue;
    events.push_back({t + std::chrono::milliseconds(way_ms(rng)), 1, t, newest});
  }
  std::stable_sort(events.begin(), events.end(), [](const event& a, const event& b) { return a.at < b.at; });
  std::vector<uint32_t> tokens;
  size_t commands = 0, acted = 0;
  for (const event& e : events) {
    if (e.kind == 0) {
      tokens.push_back(fresh_token_issue(f, e.at));
      continue;
    }
    ++commands;
    const fresh_verdict v = stamped(f, op.stamp(tokens.at(e.probe), e.taken), e.at);
    acted += v.ok ? 1 : 0;
    EXPECT_GE(v.bound_ms, std::chrono::duration_cast<std::chrono::milliseconds>(e.at - e.taken).count());
  }
  ASSERT_GT(commands, 250u);
  EXPECT_GE(acted * 100, commands * 95) << acted << " of " << commands;
  RecordProperty("acted_percent", std::to_string(acted * 100 / commands));
}
