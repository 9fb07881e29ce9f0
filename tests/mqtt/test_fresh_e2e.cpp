// The end-to-end freshness proof with the real controller and a real broker:
// an operator that follows the probes' tokens and stamps its commands
// (common/fresh_stamp.h) drives; a stamp taken 2 s before its command went
// out (as an operator's buffer sends it) never moves an output, and the
// vehicle tells the operator why; with CAR_FRESH_REQUIRE=1 a drive without
// the proof never moves an output either, and one sent by hand with
// scripts/fresh_pub drives.
#include <gtest/gtest.h>

#include <thread>

#include "common/cjson_handles.h"
#include "common/process_run.h"
#include "common/fresh_stamp.h"
#include "tests/mqtt/mqtt_test_util.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/messages.h"

using namespace std::chrono_literals;
using cartest::sandbox;
using mqtt_test::count_lines;

namespace {

const std::string c_id = "12020300000001";

// An operator: its broker client, hearing the vehicle's probes and replies.
struct stamping_operator {
  cartest::mqtt_client client;
  fresh_stamper stamper;
  size_t heard = 0;  // probe messages already given to the stamper

  explicit stamping_operator(const cartest::broker& b) : client(b) {}

  bool ready() {
    return client.wait_connected() && client.subscribe(c_probe_topic_prefix + c_id) && client.subscribe(c_id) &&
           client.wait_count(c_probe_topic_prefix + c_id, 1, 10s);
  }
  void hear() {
    const auto probes = client.messages(c_probe_topic_prefix + c_id);
    for (; heard < probes.size(); ++heard) fresh_stamper_heard(stamper, probes[heard].topic, probes[heard].payload);
  }
  // The drive as the app writes it, stamped with the input taken now.
  std::string stamped_drive(int val) {
    hear();
    cjson_ptr root(cJSON_Parse(cartest::drive_message(val).c_str()));
    EXPECT_TRUE(fresh_stamper_stamp(stamper, c_id, cJSON_GetObjectItem(root.get(), "head"), fresh_operator_ms()));
    cjson_text text(cJSON_PrintUnformatted(root.get()));
    return text.get();
  }
  int publish(const std::string& payload) { return client.publish("app2dev/" + c_id, payload); }
};

// Moving writes of the left track (pin 21 away from its rest, 75) from line
// `from` of the trace on.
size_t moving_writes(const std::vector<std::string>& trace, size_t from) {
  size_t n = 0;
  for (size_t k = from; k < trace.size(); ++k)
    if (trace[k].find("pwmWrite 21 ") != std::string::npos && trace[k].find("pwmWrite 21 75") == std::string::npos) ++n;
  return n;
}

}  // namespace

TEST(FreshE2E, AStampedCommandActsAndOneWhoseInputIsTwoSecondsOldNeverMoves) {
  sandbox box;
  cartest::broker b(box);
  cartest::write_device_id(box, c_id + "\n");
  cartest::controller car(box, b.env());
  car.start();
  stamping_operator op(b);
  ASSERT_TRUE(op.ready()) << car.stdout_text();
  // The input behind this one is taken now; it goes out 2 s later.
  const std::string held = op.stamped_drive(200);

  // As the app drives: again every 100 ms until one acts. The first stamp
  // is bound by its token's whole way round alone (nothing calibrates its
  // clock yet), which a loaded machine has taken past the window; the
  // refusal brings a fresh token at once.
  bool acted = false;
  for (int i = 0; i < 100 && !acted; ++i) {
    ASSERT_EQ(op.publish(op.stamped_drive(100)), MOSQ_ERR_SUCCESS);
    acted = car.wait_trace("pwmWrite 21 83", 100ms);
  }
  ASSERT_TRUE(acted || car.wait_trace("pwmWrite 21 83", 5s)) << car.stdout_text();
  std::this_thread::sleep_for(2100ms);
  const size_t from = car.trace().size();
  const size_t log_from = car.log().size();
  ASSERT_EQ(op.publish(held), MOSQ_ERR_SUCCESS);
  // Told, within a second, with the reason.
  EXPECT_TRUE(op.client.wait_for(
      [](const std::vector<cartest::mqtt_message>& ms) {
        for (const auto& m : ms)
          if (m.topic == c_id && m.payload.find("\"message_type\":3006") != std::string::npos &&
              m.payload.find("\"reason\":\"stale\"") != std::string::npos)
            return true;
        return false;
      },
      5s));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(moving_writes(car.trace(), from), 0u);
  // The next fresh one acts again at once.
  ASSERT_EQ(op.publish(op.stamped_drive(100)), MOSQ_ERR_SUCCESS);
  EXPECT_TRUE(cartest::wait_until([&] { return moving_writes(car.trace(), from) > 0; }, 10s));
  const std::vector<std::string> log = car.log();
  EXPECT_EQ(count_lines(std::vector<std::string>(log.begin() + static_cast<long>(std::min(log_from, log.size())), log.end()),
                        "not proved fresh (its input may be"),
            1u);

  car.kill_now();
}

TEST(FreshE2E, WhenTheProofIsRequiredADriveWithoutItNeverMoves) {
  sandbox box;
  cartest::broker b(box);
  cartest::write_device_id(box, c_id + "\n");
  auto env = b.env();
  env["CAR_FRESH_REQUIRE"] = "1";
  env["CAR_FRESH_WINDOW"] = "9000";  // out of range: the default, and said so
  cartest::controller car(box, env);
  car.start();
  stamping_operator op(b);
  ASSERT_TRUE(op.ready()) << car.stdout_text();
  const size_t from = car.trace().size();
  // The app's drive at 10 Hz for 1.5 s: one warning for the run.
  for (int k = 0; k < 15; ++k) {
    ASSERT_EQ(op.publish(cartest::drive_message(100)), MOSQ_ERR_SUCCESS);
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(moving_writes(car.trace(), from), 0u);
  EXPECT_EQ(count_lines(car.log(), "CAR_FRESH_REQUIRE=1 and it carries no end-to-end proof"), 1u);
  EXPECT_EQ(count_lines(car.log(), "CAR_FRESH_WINDOW=9000 is not a whole number of ms (200 to 5000): 1000 is used"), 1u);
  // By hand, as docs/messages.md shows it: scripts/fresh_pub waits for the next
  // probe and publishes once, stamped; with the proof required, it drives.
  // A command by hand goes once; on a loaded machine its way round (the
  // probe to the script, a new mosquitto_pub) has been longer than the
  // window, and then it is refused, rightly: by hand one tries again.
  const size_t before_hand = car.trace().size();
  bool hand_drove = false;
  for (int attempt = 0; attempt < 3 && !hand_drove; ++attempt) {
    const child_result hand =
        process_run({std::string(CAR_SOURCE_DIR) + "/scripts/fresh_pub", "-h", b.host(), "-p",
                     std::to_string(b.port()), "-u", b.user(), "-P", b.password(), "-V", "mqttv5", "-t",
                     "app2dev/" + c_id, "-m", cartest::drive_message(100)},
                    child_output::capture_merged, 1 << 16, false, {}, std::chrono::seconds(30));
    EXPECT_TRUE(hand.exited_ok()) << hand.output;
    hand_drove = cartest::wait_until([&] { return moving_writes(car.trace(), before_hand) > 0; }, 3s);
  }
  EXPECT_TRUE(hand_drove);

  // And from an operator's own stamps, sent as the app sends them.
  std::this_thread::sleep_for(1s);
  const size_t before_op = car.trace().size();
  bool op_drove = false;
  for (int i = 0; i < 100 && !op_drove; ++i) {
    ASSERT_EQ(op.publish(op.stamped_drive(100)), MOSQ_ERR_SUCCESS);
    op_drove = cartest::wait_until([&] { return moving_writes(car.trace(), before_op) > 0; }, 100ms);
  }
  EXPECT_TRUE(op_drove || cartest::wait_until([&] { return moving_writes(car.trace(), before_op) > 0; }, 5s));
  car.kill_now();
}
