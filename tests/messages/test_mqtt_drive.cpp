// Commands through a real broker reach the simulated tank, on the command
// topic and on the server topic alike, in process and in the real controller.
#include <gtest/gtest.h>

#include "control/devcontrol_common.h"
#include "platform/sim/sim_board.h"
#include "tests/messages/messages_test_util.h"
#include "tests/mqtt/mqtt_test_util.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/messages.h"

using namespace std::chrono_literals;
using cartest::broker;
using cartest::sandbox;

namespace {

const std::string c_id = "12020300000001";

struct command_row {
  std::string topic;
  std::string payload;
  int left, right;  // hardware PWM on pins 21 and 2 afterwards
  int pin6;         // level of digital pin 6 afterwards
};

}  // namespace

TEST(MqttDrive, CommandsOnBothTopicsMoveTheTank) {
  sandbox box;
  broker b(box);
  b.export_env();
  messages_test::bring_up(box, c_id);
  mqtt_test::connection_thread connection;
  ASSERT_TRUE(cartest::wait_until([&] { return b.subscriptions().size() == 2; }, 20s));
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.wait_connected());

  // Two-track mixing: forward 100 gives 83 left and 67 right, backward the
  // mirror.
  const std::vector<command_row> rows = {
      {"app2dev/" + c_id, cartest::drive_message(100, 1), 83, 67, 0},
      {"ser2dev/" + c_id, cartest::drive_message(100, 2), 67, 83, 0},
      {"ser2dev/" + c_id, cartest::pin_message(6, 1), 67, 83, 1},
      {"app2dev/" + c_id, cartest::pin_message(6, 0), 67, 83, 0},
      {"dev2app/" + c_id, cartest::pin_message(6, 1), 67, 83, 0},  // not subscribed: ignored
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.topic + " " + r.payload);
    ASSERT_EQ(app.publish(r.topic, r.payload), MOSQ_ERR_SUCCESS);
    // A marker on the command topic: once it is handled, so is the row.
    sim::record(true);
    app.publish("app2dev/" + c_id, cartest::pin_message(23, 1));
    ASSERT_TRUE(cartest::wait_until(
        [] {
          for (const auto& l : sim::recorded())
            if (l == "digitalWrite 23 1") return true;
          return false;
        },
        10s));
    EXPECT_EQ(sim::pwm_value(21), r.left);
    EXPECT_EQ(sim::pwm_value(2), r.right);
    EXPECT_EQ(sim::pin_level(6), r.pin6);
    sim::record(false);
  }
  device_end_close(active_device_type());
}

TEST(MqttDriveE2E, ControllerTakesADriveCommandThroughTheBroker) {
  sandbox box;
  broker b(box);
  cartest::write_device_id(box, c_id + "\n");
  cartest::controller car(box, b.env());
  car.start();
  ASSERT_TRUE(cartest::wait_until([&] { return b.subscriptions().size() == 2; }, 30s)) << car.stdout_text();
  EXPECT_EQ(b.subscriptions(), (std::vector<std::string>{"0 app2dev/" + c_id, "0 ser2dev/" + c_id}));

  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe("dev2app/" + c_id));
  ASSERT_EQ(app.publish("app2dev/" + c_id, cartest::drive_message(100, 1)), MOSQ_ERR_SUCCESS);
  EXPECT_TRUE(car.wait_trace("pwmWrite 21 83", 10s));
  EXPECT_TRUE(car.wait_trace("pwmWrite 2 67", 10s));
  ASSERT_EQ(app.publish("ser2dev/" + c_id, cartest::pin_message(6, 1)), MOSQ_ERR_SUCCESS);
  EXPECT_TRUE(car.wait_trace("digitalWrite 6 1", 10s));
  // Its heartbeat arrives as well: 30 ticks of 100 ms after the start-up.
  EXPECT_TRUE(app.wait_count("dev2app/" + c_id, 1, 15s));
  for (const auto& l : car.log()) EXPECT_EQ(l.find(b.password()), std::string::npos) << l;
  EXPECT_EQ(car.stdout_text().find(b.password()), std::string::npos);
  car.kill_now();
}
