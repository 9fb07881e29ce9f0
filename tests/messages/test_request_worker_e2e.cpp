// Requests that wait (a Wi-Fi change with its 15 s pause, a scan whose nmcli
// is slow, page reloads whose window search hangs) never hold up the drive
// commands sent behind them: the operator drives for 2 s at 20 Hz while one
// runs and lets go, and the real controller acts on each command as it comes,
// comes to rest by its watchdog, replays nothing afterwards, and still carries
// the slow request out with its own reply.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>

#include "tests/mqtt/drive_burst.h"
#include "tests/services/wifi_test_util.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"

using namespace std::chrono_literals;
using namespace drivetest;
using wifitest::fake_nm;

namespace {

// The scan's network list takes 3 s; everything else answers as the scripted
// NetworkManager does.
const std::string c_slow_scan_nmcli = std::string(R"(if [ "$*" = "-t -f SSID,SIGNAL dev wifi list" ]; then
  sleep 3; echo "Home:80"; exit 0
fi
)") + wifitest::c_fake_nmcli;

// The window search of a page reload hangs for 3 s and finds no window.
constexpr char c_hanging_xdotool[] = "sleep 3\n";

struct slow_row {
  const char* what;
  std::string request;     // the slow request, sent first
  const char* pause_scale;  // 0.2: the change request's 15 s wait is 3 s
  const char* done;        // its last log line
  int done_count;          // how often that line shows once it is done
  const char* reply;       // a text of its reply on the pure topic; "" none
};

const slow_row c_rows[] = {
    {"Wi-Fi change to a network not in reach (15 s wait, here 3 s)",
     R"({"head":{"message_type":2004},"body":{"wifi_ssid":"Far","wifi_password":"x"}})", "0.2", "进入修改WiFi", 1,
     R"("wifi_status":5)"},
    {"Wi-Fi scan whose nmcli takes 3 s", R"({"head":{"message_type":2003},"body":{}})", "0.01", "进入查询WiFi", 1,
     "\"ssid\":\t\"Home\""},
    {"page reload 2012 whose window search hangs 3 s", R"({"head":{"message_type":2012},"body":{}})", "0.01",
     "刷新成功", 2, ""},
    {"page reload 2 whose window search hangs 3 s", R"({"head":{"message_type":2},"body":{}})", "0.01", "进入刷新", 1,
     ""},
};

size_t count_log(const cartest::controller& car, const std::string& text) {
  const auto lines = car.log();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
  }));
}

}  // namespace

class SlowRequestE2E : public ::testing::TestWithParam<slow_row> {};
INSTANTIATE_TEST_SUITE_P(Table, SlowRequestE2E, ::testing::ValuesIn(c_rows));

TEST_P(SlowRequestE2E, DrivingBehindItActsAtOnceAndNothingIsReplayedLater) {
  const slow_row& r = GetParam();
  SCOPED_TRACE(r.what);
  fake_nm nm("Home", wifitest::c_nets, "", false);
  nm.box.script("nmcli", c_slow_scan_nmcli);
  nm.box.script("xdotool", c_hanging_xdotool);
  cartest::broker b(nm.box);
  cartest::write_device_id(nm.box, c_car_id + "\n");
  auto env = b.env();
  env["CAR_PAUSE_SCALE"] = r.pause_scale;
  cartest::controller car(nm.box, env);
  car.start();
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe(c_car_id));
  // The first heartbeat comes after the start-up check.
  ASSERT_TRUE(app.wait_count(c_car_id, 1, 30s)) << car.stdout_text();

  ASSERT_EQ(app.publish("app2dev/" + c_car_id, r.request), MOSQ_ERR_SUCCESS);
  std::this_thread::sleep_for(100ms);
  const auto sent = drive_burst(app);
  // Let go; watch until the slow request is done and half a second longer,
  // so a command held back behind it would have shown.
  ASSERT_TRUE(cartest::wait_until([&] { return count_log(car, r.done) >= static_cast<size_t>(r.done_count); }, 30s));
  std::this_thread::sleep_for(700ms);
  const burst_outcome o = measure(sent, car.trace());
  std::printf("%s: %s\n", r.what, describe(o).c_str());

  // Each command acts at once: one held back behind the slow request would
  // wait its 3 s. The bound leaves room for a loaded machine and a sanitizer
  // (over 100 ms seen under TSan on two busy cores).
  EXPECT_LT(o.worst_late_ms, 500.0) << describe(o);
  EXPECT_EQ(o.drive_writes, static_cast<int>(sent.size())) << describe(o);
  EXPECT_LT(o.last_drive_after_ms, 500.0) << describe(o);
  // The watchdog's stop comes 400 to 500 ms after the last command; the bound
  // leaves room for a loaded machine.
  EXPECT_GT(o.rest_after_ms, 0.0) << describe(o);
  EXPECT_LT(o.rest_after_ms, 700.0) << describe(o);
  EXPECT_FALSE(o.driving_at_end);

  if (*r.reply != '\0') {
    EXPECT_TRUE(app.wait_for(
        [&](const auto& ms) {
          return std::any_of(ms.begin(), ms.end(),
                             [&](const auto& m) { return m.payload.find(r.reply) != std::string::npos; });
        },
        10s));
  }
  car.kill_now();
  EXPECT_EQ(car.stdout_text().find("Sanitizer"), std::string::npos) << car.stdout_text();
}
