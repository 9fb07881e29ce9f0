// Retained messages are never commands: the broker is asked not to send any,
// and one that arrives all the same (a broker that ignores the subscription's
// retain handling) is dropped whatever its type, with a warning naming it.
// In process through the message callback on a tank 0203, and end to end
// with the real controller and a real broker holding retained commands at
// the start and across a restart.
#include <gtest/gtest.h>

#include <thread>

#include "control/devcontrol_common.h"
#include "messages/request_worker.h"
#include "mqtt/mqtt_init.h"
#include "platform/sim/sim_board.h"
#include "tests/messages/messages_test_util.h"
#include "tests/mqtt/mqtt_test_util.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/messages.h"

using namespace std::chrono_literals;
using cartest::sandbox;
using mqtt_test::count_lines;
using mqtt_test::log_lines;

namespace {

const std::string c_id = "12020300000001";

struct kept_row {
  const char* topic;
  int type;
  std::string payload;
};

const std::vector<kept_row> c_kept = {
    {"app2dev/", 3, cartest::drive_message(120)},
    {"ser2dev/", 4, cartest::pin_message(27, 1)},
    {"app2dev/", 2011, R"({"head":{"message_type":2011},"body":{}})"},
    {"ser2dev/", 2011, R"({"head":{"message_type":2011},"body":{}})"},
};

// Nothing on the pins but the rest: pin 21's rest value, the gun off.
void expect_at_rest(const std::vector<std::string>& trace) {
  EXPECT_GE(count_lines(trace, "pwmWrite 21 75"), 1u);
  EXPECT_EQ(count_lines(trace, "pwmWrite 21 "), count_lines(trace, "pwmWrite 21 75"));
  EXPECT_EQ(count_lines(trace, "digitalWrite 27 1"), 0u);
}

}  // namespace

TEST(Retained, AMessageWithTheRetainFlagIsDroppedWhateverItsType) {
  sandbox box;
  messages_test::bring_up(box, c_id);
  ASSERT_EQ(request_worker_start(), 0);
  for (const auto& r : c_kept) {
    SCOPED_TRACE(r.type);
    std::string topic = r.topic + c_id;
    std::string payload = r.payload;
    mosquitto_message m{};
    m.topic = topic.data();
    m.payload = payload.data();
    m.payloadlen = static_cast<int>(payload.size());
    m.retain = true;
    on_message(nullptr, nullptr, &m);
    ASSERT_TRUE(request_worker_wait_idle(10s));
    EXPECT_EQ(count_lines(log_lines(box), "mqtt retained message of type " + std::to_string(r.type) + " on " + topic +
                                              " dropped: only commands sent now are carried out"),
              1u);
    box.clear_calls();
  }
  EXPECT_EQ(sim::pwm_value(21), 75);
  EXPECT_EQ(sim::pin_level(27), 0);
  EXPECT_TRUE(box.calls("sudo").empty());
  // The same messages without the flag are carried out.
  std::string topic = "app2dev/" + c_id;
  std::string payload = cartest::drive_message(120);
  mosquitto_message m{};
  m.topic = topic.data();
  m.payload = payload.data();
  m.payloadlen = static_cast<int>(payload.size());
  on_message(nullptr, nullptr, &m);
  EXPECT_NE(sim::pwm_value(21), 75);
  request_worker_stop();
  device_end_close(active_device_type());
}

TEST(RetainedE2E, KeptCommandsNeitherMoveNorRebootAtTheStartNorOnTheNextConnection) {
  sandbox box;
  // Two nodes, each holding the kept commands before the vehicle comes: the
  // first at the start, the second when the first has gone.
  cartest::broker first(box);
  cartest::broker second(box);
  const auto keep_all = [&](const cartest::broker& b) {
    cartest::mqtt_client app(b);
    ASSERT_TRUE(app.wait_connected());
    // Every QoS; the broker keeps the last retained message of each topic.
    for (int qos = 0; qos <= 1; ++qos)
      for (const auto& r : c_kept) ASSERT_EQ(app.publish(r.topic + c_id, r.payload, qos, true), MOSQ_ERR_SUCCESS);
    // Kept once another client sees them.
    cartest::mqtt_client check(b);
    ASSERT_TRUE(check.subscribe("app2dev/" + c_id));
    ASSERT_TRUE(check.subscribe("ser2dev/" + c_id));
    ASSERT_TRUE(check.wait_count("", 2, 10s));
  };
  keep_all(first);
  keep_all(second);
  cartest::write_device_id(box, c_id + "\n");
  auto env = first.env();
  env["CAR_BROKER_HOST"] = "127.0.0.1:" + std::to_string(first.port()) + ",127.0.0.1:" + std::to_string(second.port());
  cartest::controller car(box, env);
  car.start();
  const auto subscribed = [](const cartest::broker& b) {
    return cartest::wait_until([&] { return b.subscriptions().size() >= 4; }, 30s);
  };
  // Two subscriptions by the vehicle, two by the check client.
  ASSERT_TRUE(subscribed(first)) << car.stdout_text();
  // Past the watchdog's stops: a kept drive would have acted by now.
  std::this_thread::sleep_for(1500ms);
  expect_at_rest(car.trace());

  first.stop();
  ASSERT_TRUE(subscribed(second)) << car.stdout_text();
  std::this_thread::sleep_for(1500ms);
  expect_at_rest(car.trace());
  EXPECT_TRUE(box.calls("sudo").empty());
  EXPECT_TRUE(box.calls("reboot").empty());

  // A command sent now is carried out.
  cartest::mqtt_client app(second);
  ASSERT_TRUE(app.wait_connected());
  ASSERT_EQ(app.publish("app2dev/" + c_id, cartest::drive_message(100)), MOSQ_ERR_SUCCESS);
  EXPECT_TRUE(car.wait_trace("pwmWrite 21 83", 10s));
  car.kill_now();
}
