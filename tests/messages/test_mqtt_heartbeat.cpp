// The heartbeat and the turret report as a real subscriber receives them, and
// the heartbeat's pause while the broker is away.
#include <gtest/gtest.h>

#include <atomic>
// GCC 12 with the address sanitizer reports std::function members inside the
// regex compiler as maybe uninitialized; a false alarm in the library headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <thread>

#include "control/devcontrol_common.h"
#include "common/settings.h"
#include "messages/mqtt_heartbeat.h"
#include "services/outbox.h"
#include "tests/messages/messages_test_util.h"
#include "tests/mqtt/mqtt_test_util.h"
#include "sensors/INA226.h"
#include "sensors/softiic.h"
#include "tests/support/broker.h"

using namespace std::chrono_literals;
using cartest::broker;
using cartest::sandbox;
using mqtt_test::count_lines;
using mqtt_test::log_lines;

namespace {

const std::string c_car = "12010100000001";   // no turret
const std::string c_tank = "12020300000001";  // turret angle reports

// The controller in this process, connected, with a subscriber of our own.
struct connected_controller {
  connected_controller(const sandbox& box, const std::string& id, std::vector<std::string> topics)
      : b(box) {
    b.export_env();
    messages_test::bring_up(box, id);
    connection = std::make_unique<mqtt_test::connection_thread>();
    ok = cartest::wait_until([&] { return b.subscriptions().size() == 2; }, 20s);
    for (const auto& t : topics) ok = ok && app.subscribe(t);
  }
  ~connected_controller() {
    connection.reset();
    device_end_close(active_device_type());
  }
  broker b;
  std::unique_ptr<mqtt_test::connection_thread> connection;
  cartest::mqtt_client app{b};
  bool ok = false;
};

// The heartbeat thread's tick, run here so that the test can end it.
class beat_ticks {
 public:
  explicit beat_ticks(int tick_ms) : thread_([this, tick_ms] {
      while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(tick_ms));
        heartbeat_tick();
      }
    }) {}
  ~beat_ticks() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(MqttHeartbeat, MembersInOrderAsStringsOnDev2appThenThePureTopic) {
  sandbox box;
  setenv("CAR_THERMAL_FILE", box.path("thermal").c_str(), 1);
  sandbox::write_file(box.path("thermal"), "45678\n");
  sandbox::write_file(box.home_path("version.conf"), "2.1.0\n");
  connected_controller c(box, c_car, {"dev2app/" + c_car, c_car});
  ASSERT_TRUE(c.ok);

  const std::string num = R"("-?[0-9]+\.[0-9]{2}")";
  const std::string ip = R"("([0-9]{1,3}\.){3}[0-9]{1,3}")";
  const std::string front = R"(\{"body":\{"ip":)" + ip + R"(,"ID":"app2dev/)" + c_car + R"(","V":)" + num +
                            R"(,"I":)" + num + R"(,"Tem":"45\.68°C")";
  const std::string back = R"(\},"head":\{"message_type":1\}\})";
  struct row {
    const char* name;
    std::function<void()> before;
    int count;         // the heartbeat count at the tick
    std::string form;  // the expected text, or "" for no heartbeat
  };
  const std::vector<row> rows = {
      {"29 ticks: not yet", [] {}, 29, ""},
      {"30 ticks", [] {}, 30, front + R"(,"version":"2\.1\.0\\n")" + back},
      // No version file: no member. No temperature file: the last text stays.
      {"no version, no thermal file",
       [&] {
         std::remove(box.home_path("version.conf").c_str());
         std::remove(box.path("thermal").c_str());
       },
       31, front + back},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    c.app.clear();
    r.before();
    heartbeat_count_set(r.count);
    mqtt_beat_wirte();
    if (r.form.empty()) {
      EXPECT_EQ(heartbeat_count(), r.count);
      EXPECT_FALSE(c.app.wait_count("", 1, 500ms));
      continue;
    }
    EXPECT_EQ(heartbeat_count(), 0);
    ASSERT_TRUE(c.app.wait_count("", 2, 10s));
    const auto got = c.app.messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].topic, "dev2app/" + c_car);
    EXPECT_EQ(got[1].topic, c_car);
    EXPECT_EQ(got[0].payload, got[1].payload);
    EXPECT_TRUE(std::regex_match(got[0].payload, std::regex(r.form))) << got[0].payload;
  }
}

TEST(MqttHeartbeat, VoltageFromTheMonitorOrAtAndBelowHalfAVoltFromTheConverter) {
  sandbox box;
  const std::string sensors = box.path("sensors");
  setenv("CAR_SIM_SENSORS", sensors.c_str(), 1);
  connected_controller c(box, c_car, {"dev2app/" + c_car});
  ASSERT_TRUE(c.ok);
  softiic_init();
  ina225_init();
  // Converter inputs on whole steps of 0.1875 mV: 3.84 V and 3.9 V read
  // exactly, giving 9.60 V and (9.75 - 9.60) x 100 = 15.00.
  struct row {
    const char* file;
    const char* v;
    const char* i;
  };
  const std::vector<row> rows = {
      {"bus_voltage=0.5\ncurrent=0.25\nain0=3.84\nain1=3.9\n", "9.60", "15.00"},
      {"bus_voltage=0.51\ncurrent=0.25\nain0=3.84\nain1=3.9\n", "0.51", "-0.25"},
      {"bus_voltage=12.0\ncurrent=1.5\nain0=3.84\nain1=3.9\n", "12.00", "-1.50"},
      {"ina226=0\nain0=3.84\nain1=3.9\n", "9.60", "15.00"},  // no monitor at all
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    sandbox::write_file(sensors, r.file);
    c.app.clear();
    heartbeat_count_set(30);
    mqtt_beat_wirte();
    ASSERT_TRUE(c.app.wait_count("", 1, 10s));
    const std::string text = c.app.messages()[0].payload;
    EXPECT_NE(text.find(std::string(R"("V":")") + r.v + R"(","I":")" + r.i + R"(")"), std::string::npos) << text;
  }
}

// The alarm runs only while the watchdog holds the vehicle stopped (counter
// above 5): a battery sagging under load must not raise it.
TEST(MqttHeartbeat, VoltageAlarmOnlyWhileTheWatchdogHoldsTheVehicleStopped) {
  sandbox box;
  messages_test::bring_up(box, c_car);
  struct row {
    int exit_count;
    bool alarm;
  };
  for (const row& r : std::vector<row>{{0, false}, {5, false}, {6, true}, {7, true}}) {
    SCOPED_TRACE(r.exit_count);
    watchdog_count_set(r.exit_count);
    const size_t before = count_lines(log_lines(box), "Mode 1: 执行代码A");
    heartbeat_send();  // no client: the publish does nothing
    EXPECT_EQ(count_lines(log_lines(box), "Mode 1: 执行代码A") - before, r.alarm ? 1u : 0u);
  }
  device_end_close(active_device_type());
}

TEST(MqttHeartbeat, Tank0203ReportsItsTurretEveryTickAndLogsEvery200th) {
  sandbox box;
  connected_controller c(box, c_tank, {"dev_rtinfo/#"});
  ASSERT_TRUE(c.ok);
  heartbeat_count_set(0);
  for (int tick = 0; tick < 400; ++tick) mqtt_beat_wirte();
  ASSERT_TRUE(c.app.wait_count("dev_rtinfo/" + c_tank, 400, 20s));
  std::this_thread::sleep_for(200ms);
  const auto got = c.app.messages();
  EXPECT_EQ(got.size(), 400u);
  const std::regex report(R"(\{"type":"tank_angle","angle":-?[0-9.e+-]+\})");
  for (const auto& m : got) ASSERT_TRUE(std::regex_match(m.payload, report)) << m.payload;
  EXPECT_EQ(count_lines(log_lines(box), R"({"type":"tank_angle")"), 2u);
}

TEST(MqttHeartbeat, Car0101SendsHeartbeatsButNoTurretReport) {
  sandbox box;
  connected_controller c(box, c_car, {"dev_rtinfo/#", "dev2app/" + c_car});
  ASSERT_TRUE(c.ok);
  heartbeat_count_set(0);
  for (int tick = 0; tick < 30; ++tick) {
    heartbeat_count_set(heartbeat_count() + 1);
    mqtt_beat_wirte();
  }
  ASSERT_TRUE(c.app.wait_count("dev2app/" + c_car, 1, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.app.count(), 1u);
}

TEST(MqttHeartbeat, NoneWhileTheBrokerIsDownAndOneAtOnceWhenItReturns) {
  sandbox box;
  // Longer retry pauses (0.4 s up to 2 s) so that our subscriber is back
  // before the controller reconnects.
  setenv("CAR_PAUSE_SCALE", "0.2", 1);
  broker b(box);
  b.export_env();
  b.stop();
  messages_test::bring_up(box, c_car);
  mqtt_test::connection_thread connection;
  {
    beat_ticks ticks(100);
    // Four seconds away: 40 ticks, more than one heartbeat's worth, and none sent.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(count_lines(log_lines(box), R"("message_type":1)"), 0u);
    EXPECT_FALSE(outbox_link_is_up());

    b.start();
    cartest::mqtt_client app(b);
    ASSERT_TRUE(app.subscribe("dev2app/" + c_car));
    ASSERT_TRUE(cartest::wait_until([] { return outbox_link_is_up(); }, 10s));
    const auto up = std::chrono::steady_clock::now();
    // Timed by the send itself (its log line): on a loaded machine the
    // controller may be back before our subscriber, which then misses the
    // first heartbeat and sees the next one, 30 ticks later.
    ASSERT_TRUE(cartest::wait_until([&] { return count_lines(log_lines(box), R"("message_type":1)") >= 1; }, 10s));
    // A count started afresh would need 30 ticks, three seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - up, 1500ms);
    EXPECT_TRUE(app.wait_count("dev2app/" + c_car, 1, 10s)) << "heartbeats reach the broker";
  }
  device_end_close(active_device_type());
}
