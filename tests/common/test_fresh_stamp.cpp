// The freshness proof's wire format as both ends read it, the operator's
// stamper, and the window and require settings.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/cjson_handles.h"
#include "common/fresh_stamp.h"
#include "common/settings.h"
#include "tests/support/sandbox.h"

namespace {

// The parsed tree belongs to this call and is freed on return, so the claim must not point into
// it: the tests read its clock afterwards.
fresh_claim_state claim_of(const char* head_json, fresh_claim* c) {
  cjson_ptr head(cJSON_Parse(head_json));
  return fresh_claim_of(head.get(), c);
}

}  // namespace

TEST(FreshStamp, ProbeTokensAndClaimsAreReadOnlyWhenWhole) {
  // The largest 32-bit token survives the round trip; 4294967296, one more, is in the list below
  // and must be refused, not wrapped to 0.
  EXPECT_EQ(fresh_probe_token(fresh_probe_payload(4294967295u)), 4294967295u);
  for (const char* bad : {"", "{}", "{\"token\":-1}", "{\"token\":1.5}", "{\"token\":4294967296}", "{\"token\":\"7\"}", "[7]"})
    EXPECT_FALSE(fresh_probe_token(bad)) << bad;

  struct row {
    const char* head;
    fresh_claim_state state;
  };
  // A head without the member is absent, while one that has it in the wrong shape is malformed.
  // Member names match in any case. The clock must be neither empty nor too long: the one refused
  // here has 33 characters.
  const row rows[] = {
      {R"({"message_type":3})", fresh_claim_state::absent},
      {R"({"message_type":3,"fresh":{"token":7,"sent":123456789012,"clock":"a1"}})", fresh_claim_state::valid},
      {R"({"message_type":3,"FRESH":{"Token":7,"Sent":5,"Clock":"a1"}})", fresh_claim_state::valid},
      {R"({"fresh":7})", fresh_claim_state::malformed},
      {R"({"fresh":{"token":7,"sent":-5,"clock":"a"}})", fresh_claim_state::malformed},
      {R"({"fresh":{"token":7,"sent":5,"clock":""}})", fresh_claim_state::malformed},
      {R"({"fresh":{"token":7,"sent":5,"clock":"123456789012345678901234567890123"}})", fresh_claim_state::malformed},
      {R"({"fresh":{"token":7,"sent":5}})", fresh_claim_state::malformed},
  };
  for (const row& r : rows) {
    fresh_claim c;
    EXPECT_EQ(claim_of(r.head, &c), r.state) << r.head;
  }
  fresh_claim c;
  // The sent time is beyond 32 bits, so a narrower field would lose part of it.
  ASSERT_EQ(claim_of(R"({"fresh":{"token":7,"sent":123456789012,"clock":"a1"}})", &c), fresh_claim_state::valid);
  EXPECT_EQ(c.token, 7u);
  EXPECT_EQ(c.sent_ms, 123456789012);
  EXPECT_EQ(c.clock, "a1");
}

TEST(FreshStamp, AStampTakesTheNewestTokenHeardByItsInputsTimeAndAddsOnlyItsOwnMember) {
  fresh_stamper s;
  const std::string id = "12020300000001";
  EXPECT_FALSE(fresh_stamper_heard(s, "dev2app/" + id, fresh_probe_payload(1), 100));
  EXPECT_FALSE(fresh_stamper_heard(s, "dev_probe/" + id, "", 100));  // an empty probe, as before
  ASSERT_TRUE(fresh_stamper_heard(s, "dev_probe/" + id, fresh_probe_payload(41), 1000));
  ASSERT_TRUE(fresh_stamper_heard(s, "dev_probe/" + id, fresh_probe_payload(42), 1200));
  // Tokens 41 and 42 were heard at 1000 and 1200. Input at 1300 gets 42, input at 1100 gets 41,
  // and input at 900 came before both and gets none.
  EXPECT_EQ(fresh_stamper_token(s, id, 1300), 42u);
  EXPECT_EQ(fresh_stamper_token(s, id, 1100), 41u);  // input taken before 42 came
  // This also shows that token 1, offered at 100 on the wrong topic, was not kept: it would be the
  // answer here.
  EXPECT_FALSE(fresh_stamper_token(s, id, 900));
  EXPECT_FALSE(fresh_stamper_token(s, "12020300000002", 1300));

  cjson_ptr root(cJSON_Parse(R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":9}}})"));
  // Borrowed from root, which is printed whole below to show that the body is untouched.
  cJSON* head = cJSON_GetObjectItem(root.get(), "head");
  ASSERT_TRUE(fresh_stamper_stamp(s, id, head, 1250));
  EXPECT_FALSE(fresh_stamper_stamp(s, id, head, 1250));  // one proof a command
  cjson_text text(cJSON_PrintUnformatted(root.get()));
  // The clock is taken from the stamper because each one has its own, as the last check shows.
  EXPECT_EQ(std::string(text.get()), R"({"head":{"message_type":3,"fresh":{"token":42,"sent":1250,"clock":")" +
                                         s.clock + R"("}},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":9}}})");
  EXPECT_LE(s.clock.size(), c_fresh_clock_max);
  EXPECT_NE(s.clock, fresh_stamper{}.clock);
}

TEST(FreshSettings, TheWindowAndRequireAreTakenInRangeOrTheDefaultIsUsedAndSaidSo) {
  cartest::sandbox box;
  struct row {
    const char* window;
    const char* require;
    int window_ms;
    bool require_on;
    const char* note;  // a part of the note; "" for none
  };
  // An empty value counts as unset. Both ends of the range are accepted: 200 and 5000 stand, 199
  // and 5001 fall back to 1000.
  const row rows[] = {
      {"", "", 1000, false, ""},
      {"600", "1", 600, true, ""},
      {"200", "0", 200, false, ""},
      {"5000", "", 5000, false, ""},
      {"199", "", 1000, false, "CAR_FRESH_WINDOW=199 is no whole number of ms in 200..5000: using 1000"},
      {"5001", "", 1000, false, "CAR_FRESH_WINDOW=5001"},
      {"1s", "", 1000, false, "CAR_FRESH_WINDOW=1s"},
      {"", "yes", 1000, false, "CAR_FRESH_REQUIRE=yes is neither 0 nor 1: using 0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.window) + " " + r.require);
    setenv("CAR_FRESH_WINDOW", r.window, 1);
    setenv("CAR_FRESH_REQUIRE", r.require, 1);
    // The variables must be set before this, as the settings are read from them here.
    car_settings_reload();
    const car_settings& s = car_settings_get();
    EXPECT_EQ(s.fresh_window_ms, r.window_ms);
    EXPECT_EQ(s.fresh_require, r.require_on);
    // Searching for an empty text would match any note, so a row without one needs the exact
    // comparison.
    if (*r.note == '\0') {
      EXPECT_EQ(s.fresh_note, "");
    } else {
      EXPECT_NE(s.fresh_note.find(r.note), std::string::npos) << s.fresh_note;
    }
  }
  // Unset first, then reload, so that later tests in this process don't see the last row's values.
  unsetenv("CAR_FRESH_WINDOW");
  unsetenv("CAR_FRESH_REQUIRE");
  car_settings_reload();
}
