// The outbox between the services and the connection: the envelope's shape,
// messages sent now or lost while the link is down, replies kept and sent in
// order once it is up. The sink here records what the connection would get.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "modules/logger/mylog.h"
#include "services/outbox.h"
#include "tests/support/sandbox.h"

namespace {

std::vector<std::pair<std::string, std::string>> s_sent;
bool s_accepts = true;

bool recording_sink(const char* topic, const std::string& payload) {
  if (s_accepts) s_sent.emplace_back(topic, payload);
  return s_accepts;
}

std::string envelope_of(int n, int type, envelope_print print = envelope_print::compact) {
  cJSON* body = nullptr;
  cjson_ptr root = envelope_new(&body);
  cJSON_AddNumberToObject(body, "n", n);
  return envelope_text(root.get(), type, print);
}

class Outbox : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mylog_init(), 0);
    s_sent.clear();
    outbox_attach(recording_sink);
  }
  cartest::sandbox box_;
};

TEST_F(Outbox, EnvelopeListsTheBodyBeforeTheHead) {
  EXPECT_EQ(envelope_of(7, 3004), R"({"body":{"n":7},"head":{"message_type":3004}})");
  EXPECT_EQ(envelope_of(7, 3003, envelope_print::indented),
            "{\n\t\"body\":\t{\n\t\t\"n\":\t7\n\t},\n\t\"head\":\t{\n\t\t\"message_type\":\t3003\n\t}\n}");
}

TEST_F(Outbox, WhileDownRepliesAreKeptAndOtherMessagesLost) {
  outbox_link_down();
  EXPECT_FALSE(envelope_publish(envelope_of(1, 1), {"dev2app/x", "x"}, outbound::now));
  EXPECT_FALSE(envelope_publish(envelope_of(2, 3001), {"x"}, outbound::reply));
  EXPECT_FALSE(envelope_publish(envelope_of(3, 3004), {"x"}, outbound::reply));
  EXPECT_TRUE(s_sent.empty());

  outbox_link_up();
  const std::vector<std::pair<std::string, std::string>> kept = {{"x", envelope_of(2, 3001)},
                                                                 {"x", envelope_of(3, 3004)}};
  EXPECT_EQ(s_sent, kept);
  // Up: sent at once, on every topic in turn; nothing is kept twice.
  EXPECT_TRUE(envelope_publish(envelope_of(4, 1), {"dev2app/x", "x"}, outbound::now));
  EXPECT_EQ(s_sent.size(), 4u);
  EXPECT_EQ(s_sent[2].first, "dev2app/x");
  EXPECT_EQ(s_sent[3].first, "x");
  outbox_link_up();
  EXPECT_EQ(s_sent.size(), 4u);
}

TEST_F(Outbox, AReplyTheConnectionRefusesIsKeptForTheNextOne) {
  outbox_link_up();
  s_accepts = false;  // the client is gone before the link was seen down
  EXPECT_FALSE(envelope_publish(envelope_of(5, 3004), {"x"}, outbound::reply));
  s_accepts = true;
  outbox_link_up();
  ASSERT_EQ(s_sent.size(), 1u);
  EXPECT_EQ(s_sent[0].second, envelope_of(5, 3004));
}

}  // namespace
