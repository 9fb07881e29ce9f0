// The Wi-Fi replies of the first seconds after a boot, with the real
// controller: the start-up check's reply reaches the app although the broker
// comes up only after the check, and a change request sent before the check
// ran waits for it and gets its own reply, not the check's verdict on it.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>

#include "tests/services/wifi_test_util.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"

using namespace std::chrono_literals;
using namespace wifitest;
using replies_t = std::vector<std::pair<int, std::string>>;

namespace {

const std::string c_id = "12020300000001";

// The 3004 replies the app received, in order.
replies_t replies(const cartest::mqtt_client& app) {
  replies_t out;
  for (const auto& m : app.messages(c_id)) {
    cjson_ptr root(cJSON_Parse(m.payload.c_str()));
    const cJSON* type = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "head"), "message_type");
    if (!cJSON_IsNumber(type) || type->valueint != 3004) continue;
    const cJSON* body = cJSON_GetObjectItem(root.get(), "body");
    const cJSON* status = cJSON_GetObjectItem(body, "wifi_status");
    const cJSON* ssid = cJSON_GetObjectItem(body, "wifi_ssid");
    if (cJSON_IsNumber(status) && cJSON_IsString(ssid)) out.emplace_back(status->valueint, ssid->valuestring);
  }
  return out;
}

size_t count_log(const cartest::controller& car, const std::string& text) {
  const auto lines = car.log();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

}  // namespace

TEST(WifiBootE2E, StartupReplyReachesTheAppWhenTheBrokerComesUpAfterTheCheck) {
  fake_nm nm("tolvo", c_nets, "", false);  // the default network, with internet: the check replies 0
  cartest::broker b(nm.box);
  b.stop();
  cartest::write_device_id(nm.box, c_id + "\n");
  auto env = b.env();
  env["CAR_PAUSE_SCALE"] = "0.2";
  cartest::controller car(nm.box, env);
  car.start();
  // The check has replied into the void...
  ASSERT_TRUE(car.wait_log("\"message_type\":3004", 30s)) << car.stdout_text();
  // ... and the connection thread has just failed once more, so it pauses
  // before its next attempt: the app is subscribed before the controller
  // can be accepted.
  const size_t failures = count_log(car, "Failed to connect to broker");
  ASSERT_TRUE(cartest::wait_until([&] { return count_log(car, "Failed to connect to broker") > failures; }, 30s));
  b.start();
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe(c_id));
  ASSERT_TRUE(cartest::wait_until([&] { return !replies(app).empty(); }, 15s)) << car.stdout_text();
  // Once, and no more when heartbeats follow.
  ASSERT_TRUE(app.wait_for([](const auto& ms) { return ms.size() >= 2; }, 15s));
  EXPECT_EQ(replies(app), (replies_t{{0, "tolvo"}}));
  car.kill_now();
  EXPECT_EQ(car.stdout_text().find("Sanitizer"), std::string::npos) << car.stdout_text();
}

TEST(WifiBootE2E, ChangeRequestBeforeTheCheckWaitsForItAndGetsItsOwnReply) {
  // On another network than the default, with internet and no change
  // pending: the check itself sends nothing.
  fake_nm nm("Home", c_nets, "", false);
  cartest::broker b(nm.box);
  cartest::write_device_id(nm.box, c_id + "\n");
  auto env = b.env();
  env["CAR_PAUSE_SCALE"] = "0.2";  // the check 1 s after the threads start, the request's wait 3 s
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe(c_id));
  cartest::controller car(nm.box, env);
  car.start();
  ASSERT_TRUE(cartest::wait_until([&] { return b.subscriptions().size() == 3; }, 30s)) << car.stdout_text();
  ASSERT_EQ(app.publish("app2dev/" + c_id,
                        R"({"head":{"message_type":2004},"body":{"wifi_ssid":"Far","wifi_password":"x"}})"),
            MOSQ_ERR_SUCCESS);
  ASSERT_TRUE(cartest::wait_until([&] { return !replies(app).empty(); }, 30s)) << car.stdout_text();
  // It did arrive before the check.
  EXPECT_EQ(count_log(car, "WiFi change request waits for the start-up check"), 1u);
  std::this_thread::sleep_for(500ms);
  car.kill_now();
  EXPECT_EQ(replies(app), (replies_t{{5, "Home"}}));
  // The failed request leaves its record for the next start, as always.
  EXPECT_EQ(sandbox::read_file(nm.state_path()), fake_nm::state_text("Home"));
  EXPECT_EQ(car.stdout_text().find("Sanitizer"), std::string::npos) << car.stdout_text();
}
