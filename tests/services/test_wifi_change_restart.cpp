// The Wi-Fi change across a reboot with the real controller: one process
// takes the change request through the broker and is killed where the board
// would reboot; a new process on the same home then runs the start-up check,
// whose reply the app must see on the pure topic.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>

#include "tests/services/wifi_test_util.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/sandbox.h"

using namespace std::chrono_literals;
using namespace wifitest;
using replies_t = std::vector<std::pair<int, std::string>>;

namespace {

const std::string c_id = "12020300000001";

int message_type(const cJSON* root) {
  const cJSON* type = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "head"), "message_type");
  return cJSON_IsNumber(type) ? type->valueint : -1;
}

int count_type(const std::vector<cartest::mqtt_message>& ms, int type) {
  return static_cast<int>(std::count_if(ms.begin(), ms.end(), [&](const cartest::mqtt_message& m) {
    cjson_ptr root(cJSON_Parse(m.payload.c_str()));
    return root && message_type(root.get()) == type;
  }));
}

// The 3004 replies the app received, in order; each must be one line.
replies_t replies(const cartest::mqtt_client& app) {
  replies_t out;
  for (const auto& m : app.messages(c_id)) {
    cjson_ptr root(cJSON_Parse(m.payload.c_str()));
    if (!root || message_type(root.get()) != 3004) continue;
    EXPECT_EQ(m.payload.find('\n'), std::string::npos) << m.payload;
    const cJSON* body = cJSON_GetObjectItem(root.get(), "body");
    const cJSON* status = cJSON_GetObjectItem(body, "wifi_status");
    const cJSON* ssid = cJSON_GetObjectItem(body, "wifi_ssid");
    EXPECT_TRUE(cJSON_IsNumber(status) && cJSON_IsString(ssid)) << m.payload;
    if (cJSON_IsNumber(status) && cJSON_IsString(ssid)) out.emplace_back(status->valueint, ssid->valuestring);
  }
  return out;
}

bool rebooted(const sandbox& box) {
  const auto calls = box.calls("sudo");
  return std::find(calls.begin(), calls.end(), std::vector<std::string>{"sudo", "reboot"}) != calls.end();
}

}  // namespace

struct restart_row {
  const char* what;
  std::string body;         // of the 2004 request, sent while on "Home"
  replies_t request_reply;  // before the process is killed
  bool reboot;
  std::string recorded;     // state file between the two processes; "" none
  replies_t check_reply;    // of the start-up check in the new process
  std::vector<std::string> deleted;  // profiles, over both processes
};

const restart_row c_rows[] = {
    {"joined with internet: reboot, then the check confirms the new network",
     R"({"wifi_ssid":"New","wifi_password":"newpw"})", {}, true, "Home", {{1, "New"}}, {"Home"}},
    {"not in reach: reply 5, then the check reports the old network",
     R"({"wifi_ssid":"Far","wifi_password":"x"})", {{5, "Home"}}, false, "Home", {{2, "Home"}}, {}},
    {"joined without internet: reply 8 on the default, then the check replies 0",
     R"({"wifi_ssid":"Dead","wifi_password":"deadpw"})", {{8, "tolvo"}}, false, "", {{0, "tolvo"}}, {"Dead"}},
    {"default network requested: reboot, then the check replies 0",
     R"({"wifi_ssid":"tolvo","wifi_password":"50813972"})", {}, true, "", {{0, "tolvo"}}, {"Home", "Home"}},
    {"other join failure: reply 7 and reboot, then the check reports the old network",
     R"({"wifi_ssid":"Odd","wifi_password":"x"})", {{7, "Home"}}, true, "Home", {{2, "Home"}}, {}},
};

class WifiChangeRestartE2E : public ::testing::TestWithParam<restart_row> {};
INSTANTIATE_TEST_SUITE_P(Table, WifiChangeRestartE2E, ::testing::ValuesIn(c_rows));

TEST_P(WifiChangeRestartE2E, RequestThenTheCheckInANewProcess) {
  const restart_row& r = GetParam();
  SCOPED_TRACE(r.what);
  fake_nm nm("Home", c_nets, "", false);
  cartest::broker b(nm.box);
  cartest::write_device_id(nm.box, c_id + "\n");
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe(c_id));

  {
    cartest::controller car(nm.box, b.env());
    car.start();
    // The first heartbeat follows the start-up check, which must not meet
    // the state file the request writes.
    ASSERT_TRUE(app.wait_count(c_id, 1, 15s)) << car.stdout_text();
    ASSERT_EQ(replies(app), replies_t{});
    ASSERT_EQ(app.publish("app2dev/" + c_id, R"({"head":{"message_type":2004},"body":)" + r.body + "}"),
              MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(cartest::wait_until(
        [&] { return replies(app).size() >= r.request_reply.size() && (!r.reboot || rebooted(nm.box)); }, 15s));
    // A scan request is handled on the same thread after the change: its
    // reply means the change request has sent everything it will send.
    ASSERT_EQ(app.publish("app2dev/" + c_id, R"({"head":{"message_type":2003},"body":{}})"), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(app.wait_for([](const auto& ms) { return count_type(ms, 3003) == 1; }, 15s));
    car.kill_now();
  }
  EXPECT_EQ(replies(app), r.request_reply);
  EXPECT_EQ(rebooted(nm.box), r.reboot);
  if (r.recorded.empty()) {
    EXPECT_FALSE(sandbox::exists(nm.state_path()));
  } else {
    EXPECT_EQ(sandbox::read_file(nm.state_path()), fake_nm::state_text(r.recorded));
  }

  // The reboot: a new process on the same home and the same networks.
  app.clear();
  cartest::controller again(nm.box, b.env());
  again.start();
  ASSERT_TRUE(app.wait_for([](const auto& ms) { return count_type(ms, 1) >= 1; }, 15s)) << again.stdout_text();
  again.kill_now();
  EXPECT_EQ(replies(app), r.check_reply);
  EXPECT_FALSE(sandbox::exists(nm.state_path()));
  EXPECT_EQ(nm.deleted_profiles(), r.deleted);
  // Both processes write here; a sanitizer build reports into it.
  EXPECT_EQ(again.stdout_text().find("Sanitizer"), std::string::npos) << again.stdout_text();
}
