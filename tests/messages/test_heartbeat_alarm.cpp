// The heartbeat evaluates the voltage alarm only while the watchdog holds the
// vehicle stopped: under load the battery sags and would raise false alarms.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "control/devcontrol_common.h"
#include "messages/mqtt_heartbeat.h"
#include "platform/sim/sim_board.h"
#include "sensors/INA226.h"
#include "sensors/softiic.h"
#include "tests/messages/messages_test_util.h"
#include "tests/mqtt/mqtt_test_util.h"
#include "tests/support/broker.h"

using namespace std::chrono_literals;
using cartest::sandbox;

TEST(HeartbeatAlarm, OnlyWhileTheWatchdogHoldsTheVehicleStopped) {
  sandbox box;
  const std::string sensors = box.path("sensors");
  setenv("CAR_SIM_SENSORS", sensors.c_str(), 1);
  sandbox::write_file(sensors, "bus_voltage=9.5\n");
  messages_test::bring_up(box, "12010100000001");  // a car: no angle-limit task to start
  softiic_init();
  ina225_init();

  struct row {
    const char* sensors;
    int exit_count;  // watchdog ticks since the last accepted message
    int warning;     // pin 16 afterwards
    int change;      // pin 20 afterwards
  };
  // The default thresholds: 10.7 V warning, 9.7 V battery change.
  const std::vector<row> rows = {
      {"bus_voltage=9.5\n", 0, 0, 0},   // driving: not evaluated
      {"bus_voltage=9.5\n", 5, 0, 0},   // stopped at this tick, not yet held
      {"bus_voltage=9.5\n", 6, 1, 1},   // held stopped: full alarm
      {"bus_voltage=12.0\n", 5, 1, 1},  // driving again: the alarm stays as it was
      {"bus_voltage=12.0\n", 7, 0, 0},  // held stopped: all clear
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.sensors) + " exit count " + std::to_string(r.exit_count));
    sandbox::write_file(sensors, r.sensors);
    watchdog_count_set(r.exit_count);
    heartbeat_send();
    EXPECT_EQ(sim::pin_level(16), r.warning);
    EXPECT_EQ(sim::pin_level(20), r.change);
  }
}

// The real controller standing at 9.0 V, with its broker and without one: the
// alarm is evaluated on the heartbeat's cadence (every 3 s) either way, and
// switches the same outputs. Losing the link is when the vehicle's own lights
// and buzzer are the last warning left.
TEST(HeartbeatAlarmE2E, StandingAtNineVoltsTheAlarmRunsWithAndWithoutABroker) {
  for (const bool with_broker : {true, false}) {
    SCOPED_TRACE(with_broker ? "with a broker" : "without a broker");
    sandbox box;
    std::unique_ptr<cartest::broker> b;
    std::unique_ptr<cartest::mqtt_client> app;
    std::map<std::string, std::string> env;
    if (with_broker) {
      b = std::make_unique<cartest::broker>(box);
      env = b->env();
      app = std::make_unique<cartest::mqtt_client>(*b);
      ASSERT_TRUE(app->subscribe("dev2app/12010100000001"));
    }
    env["CAR_SIM_SENSORS"] = box.path("sensors");
    sandbox::write_file(box.path("sensors"), "bus_voltage=9.0\n");
    cartest::write_device_id(box, "12010100000001\n");
    cartest::controller car(box, env);
    car.start();
    const auto count = [&](const std::string& text) {
      int n = 0;
      for (const auto& l : car.log()) n += l.find(text) != std::string::npos;
      return n;
    };
    // The first is due 3 s after the heartbeat thread's start, then one every
    // 3 s; a loaded machine may take longer.
    ASSERT_TRUE(cartest::wait_until([&] { return count("换电警告") >= 2; }, 30s)) << car.stdout_text();
    if (with_broker) {
      EXPECT_GE(app->messages("dev2app/12010100000001").size(), 1u) << "the heartbeats go out beside the alarm";
    } else {
      EXPECT_EQ(count("Connected to broker"), 0);
    }
    car.kill_now();
    EXPECT_GE(count("Mode 1: 执行代码A"), 2);
    EXPECT_EQ(count("电压警告"), 0) << "below the battery-change threshold: the full alarm";
    int change_on = 0, warning_on = 0;
    for (const auto& t : cartest::parse_trace(car.trace())) {
      change_on += t.call == "digitalWrite 20 1";
      warning_on += t.call == "digitalWrite 16 1";
    }
    EXPECT_GE(change_on, 2);
    EXPECT_GE(warning_on, 2);
  }
}
