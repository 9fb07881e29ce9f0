// The broker connection against a real mosquitto: credentials, the two
// subscriptions after every accepted connection, the retry pauses, and the
// publish that never reaches a destroyed client.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/devcontrol_common.h"
#include "common/settings.h"
#include "mqtt/mqtt_init.h"
#include "services/outbox.h"
#include "tests/mqtt/mqtt_test_util.h"
#include "tests/support/broker.h"

using namespace std::chrono_literals;
using cartest::broker;
using cartest::sandbox;
using mqtt_test::count_lines;
using mqtt_test::log_lines;

namespace {

const std::string c_id = "12010100000001";
const std::vector<std::string> c_both = {"0 app2dev/" + c_id, "0 ser2dev/" + c_id};

bool wait_subscriptions(const broker& b, size_t n) {
  return cartest::wait_until([&] { return b.subscriptions().size() >= n; }, 20s);
}

}  // namespace

TEST(MqttConnection, SubscribesBothTopicsOnEveryAcceptedConnectionIncludingAfterARestart) {
  sandbox box;
  broker b(box);
  b.export_env();
  mqtt_test::bring_up(box, c_id);
  // No client yet: a publish does nothing.
  EXPECT_EQ(mqtt_publish("dev2app/x", "{}"), MOSQ_ERR_NO_CONN);
  {
    mqtt_test::connection_thread connection;
    ASSERT_TRUE(wait_subscriptions(b, 2)) << cartest::sandbox::read_file(box.home_path("log/log.log"));
    EXPECT_EQ(b.subscriptions(), c_both);
    EXPECT_TRUE(cartest::wait_until([] { return outbox_link_is_up(); }, 5s));
    EXPECT_EQ(count_lines(log_lines(box), "Connected to broker"), 1u);

    // After the lost connection a new one is made: the broker keeps no
    // subscriptions (clean start), so both are made again, in the same order.
    b.stop();
    b.start();
    ASSERT_TRUE(wait_subscriptions(b, 4));
    EXPECT_EQ(b.subscriptions(), (std::vector<std::string>{c_both[0], c_both[1], c_both[0], c_both[1]}));
    EXPECT_EQ(count_lines(log_lines(box), "Connected to broker"), 2u);
    EXPECT_TRUE(cartest::wait_until([] { return outbox_link_is_up(); }, 5s));
  }
  // The thread has destroyed its client.
  EXPECT_EQ(mqtt_publish("dev2app/x", "{}"), MOSQ_ERR_NO_CONN);
  for (const auto& l : log_lines(box)) EXPECT_EQ(l.find(b.password()), std::string::npos) << l;
}

TEST(MqttConnection, WrongPasswordIsRefusedWithoutSubscriptionsAndRetriedWithPauses) {
  sandbox box;
  broker b(box);
  b.export_env();
  setenv("CAR_BROKER_PASSWORD", "not-the-password", 1);
  car_settings_reload();
  mqtt_test::bring_up(box, c_id);
  {
    mqtt_test::connection_thread connection;
    ASSERT_TRUE(cartest::wait_until([&] { return count_lines(log_lines(box), "Connection failed") >= 2; }, 20s));
    // A refused login ends the loop at once; the pauses between passes (at
    // least half of 2, 4, 8, 10, 10 ... s, scaled by 0.01 here) keep the
    // retries to a few dozen per second instead of a tight loop.
    std::this_thread::sleep_for(1s);
    const size_t passes = count_lines(log_lines(box), "Connection failed");
    EXPECT_LE(passes, 30u);
  }
  EXPECT_TRUE(b.subscriptions().empty());
  const auto lines = log_lines(box);
  EXPECT_GE(count_lines(lines, "mqtt loop error: "), 2u);
  EXPECT_GE(count_lines(lines, "清理成功"), 2u);
  for (const auto& l : lines) EXPECT_EQ(l.find("not-the-password"), std::string::npos) << l;
}

TEST(MqttConnection, UnreachableBrokerIsRetriedWithPausesAndJoinedWhenItComesUp) {
  sandbox box;
  broker b(box);
  b.export_env();
  b.stop();
  mqtt_test::bring_up(box, c_id);
  // Every failed pass destroys its client while this thread keeps
  // publishing: a publish must find either a live client or none (the
  // sanitizer builds catch one that reaches a destroyed client).
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    while (!done.load()) {
      mqtt_publish("dev2app/x", "{}");
      std::this_thread::sleep_for(200us);
    }
  });
  mqtt_test::connection_thread connection;
  const bool failing = cartest::wait_until([&] { return count_lines(log_lines(box), "mqtt fail ...") >= 3; }, 20s);
  std::this_thread::sleep_for(1s);
  done.store(true);
  publisher.join();
  ASSERT_TRUE(failing);
  EXPECT_FALSE(outbox_link_is_up());
  // Each attempt: the library's reason, our line, the clean-up.
  const auto lines = log_lines(box);
  std::vector<std::string> attempt;
  for (const auto& l : lines) {
    for (const char* t : {"Failed to connect to broker: ", "mqtt fail ...", "清理成功"})
      if (l.find(t) != std::string::npos) attempt.push_back(t);
  }
  ASSERT_GE(attempt.size(), 9u);
  for (size_t i = 0; i + 3 <= attempt.size(); i += 3) {
    EXPECT_EQ(attempt[i], "Failed to connect to broker: ");
    EXPECT_EQ(attempt[i + 1], "mqtt fail ...");
    EXPECT_EQ(attempt[i + 2], "清理成功");
  }
  EXPECT_LE(attempt.size() / 3, 30u);

  b.start();
  ASSERT_TRUE(wait_subscriptions(b, 2));
  EXPECT_EQ(b.subscriptions(), c_both);
  EXPECT_TRUE(cartest::wait_until([] { return outbox_link_is_up(); }, 5s));
}

TEST(MqttConnection, RepliesAreKeptWhileDownAtMostSixteenAndSentInOrderOnTheNextConnection) {
  sandbox box;
  broker b(box);
  b.export_env();
  mqtt_test::bring_up(box, c_id);
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe(c_id));
  auto reply = [](int n) { return R"({"body":{"n":)" + std::to_string(n) + R"(},"head":{"message_type":3004}})"; };
  // No connection yet: seventeen replies, of which the oldest gives way.
  for (int n = 0; n < 17; ++n) EXPECT_FALSE(envelope_publish(reply(n), {c_id.c_str()}, outbound::reply));
  EXPECT_EQ(count_lines(log_lines(box), "reply 3004 on " + c_id + " dropped: too many replies kept"), 1u);

  mqtt_test::connection_thread connection;
  ASSERT_TRUE(app.wait_count(c_id, 16, 20s));
  const auto got = app.messages(c_id);
  for (int n = 1; n <= 16; ++n) EXPECT_EQ(got[n - 1].payload, reply(n));
  // Once connected a reply goes out at once.
  EXPECT_TRUE(envelope_publish(reply(17), {c_id.c_str()}, outbound::reply));
  ASSERT_TRUE(app.wait_count(c_id, 17, 10s));
  EXPECT_EQ(app.messages(c_id).back().payload, reply(17));
}
