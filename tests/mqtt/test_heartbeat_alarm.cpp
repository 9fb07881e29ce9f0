// The heartbeat evaluates the voltage alarm only while the watchdog holds the
// vehicle stopped: under load the battery sags and would raise false alarms.
#include <gtest/gtest.h>

#include "control/devcontrol_common.h"
#include "mqtt/mqtt_heartbeat.h"
#include "platform/sim/sim_board.h"
#include "sensors/INA226.h"
#include "sensors/softiic.h"
#include "tests/mqtt/mqtt_test_util.h"

using cartest::sandbox;

TEST(HeartbeatAlarm, OnlyWhileTheWatchdogHoldsTheVehicleStopped) {
  sandbox box;
  const std::string sensors = box.path("sensors");
  setenv("CAR_SIM_SENSORS", sensors.c_str(), 1);
  sandbox::write_file(sensors, "bus_voltage=9.5\n");
  mqtt_test::bring_up(box, "12010100000001");  // a car: no angle-limit task to start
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
    g_devcontrol_exit_count.store(r.exit_count);
    heartbeat_send();
    EXPECT_EQ(sim::pin_level(16), r.warning);
    EXPECT_EQ(sim::pin_level(20), r.change);
  }
}
