// Inbound messages have a size: a payload past 64 KiB is dropped before it is
// copied or parsed, whatever it holds; up to the limit it is handled as any
// other. In process through the message callback, and in the real controller
// through the broker.
#include <gtest/gtest.h>

#include "control/devcontrol_common.h"
#include "platform/sim/sim_board.h"
#include "tests/messages/messages_test_util.h"
#include "tests/mqtt/mqtt_test_util.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"

using namespace std::chrono_literals;
using cartest::sandbox;

namespace {

const std::string c_id = "12020300000001";

// Forward 100 (83 left, 67 right on a 0203), padded with a member of its own
// to exactly size bytes.
std::string padded_drive(size_t size) {
  const std::string head = R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":100},)"
                           R"("pin_setctrl":{},"pad":")";
  const std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

}  // namespace

TEST(MqttInboundSize, PayloadPastTheLimitIsDroppedUnread) {
  struct row {
    size_t size;
    bool acted;
  };
  const std::vector<row> rows = {{200, true}, {64 * 1024, true}, {64 * 1024 + 1, false}, {8u << 20, false}};
  sandbox box;
  messages_test::bring_up(box, c_id);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    device_stop(active_device_type());
    ASSERT_EQ(sim::pwm_value(21), 75);
    // As the library hands it over: no terminating NUL after the payload.
    std::string payload = padded_drive(r.size);
    ASSERT_EQ(payload.size(), r.size);
    mosquitto_message message{};
    message.topic = const_cast<char*>("app2dev/12020300000001");
    message.payload = payload.data();
    message.payloadlen = static_cast<int>(payload.size());
    on_message(nullptr, nullptr, &message);
    EXPECT_EQ(sim::pwm_value(21), r.acted ? 83 : 75);
    EXPECT_EQ(mqtt_test::count_lines(mqtt_test::log_lines(box), "mqtt message of " + std::to_string(r.size) +
                                                                     " bytes dropped (limit 65536)"),
              r.acted ? 0u : 1u);
  }
  device_end_close(active_device_type());
}

TEST(MqttInboundSizeE2E, ControllerIgnoresAnOverlongCommandAndTakesTheNext) {
  sandbox box;
  cartest::broker b(box);
  cartest::write_device_id(box, c_id + "\n");
  cartest::controller car(box, b.env());
  car.start();
  ASSERT_TRUE(cartest::wait_until([&] { return b.subscriptions().size() == 2; }, 30s)) << car.stdout_text();
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.wait_connected());
  ASSERT_EQ(app.publish("app2dev/" + c_id, padded_drive(1u << 20)), MOSQ_ERR_SUCCESS);
  // Backward 100 (67 left), after it in the same order.
  ASSERT_EQ(app.publish("app2dev/" + c_id, R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":2,"val":100},"pin_setctrl":{}}})"),
            MOSQ_ERR_SUCCESS);
  EXPECT_TRUE(car.wait_trace("pwmWrite 21 67", 10s));
  EXPECT_TRUE(car.running());
  car.kill_now();
  // The broker kept it to itself: the connection told it the largest packet
  // the vehicle takes.
  EXPECT_EQ(mqtt_test::count_lines(car.log(), "mqtt message of "), 0u);
  for (const auto& l : car.trace()) EXPECT_EQ(l.find("pwmWrite 21 83"), std::string::npos) << l;
}
