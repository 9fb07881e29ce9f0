// The two-phase Wi-Fi change against a small scripted NetworkManager: the
// stand-ins nmcli, iwgetid and ping share one "active network" file and a
// table of networks in reach (name, password, internet), so every row of the
// change request and of the start-up check plays out as on the board.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <cstdlib>
#include <filesystem>

#include "common/c_handles.h"
#include "common/settings.h"
#include "modules/logger/mylog.h"
#include "services/device_wifi_change.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/sandbox.h"
#include "tests/services/wifi_test_util.h"

using namespace std::chrono_literals;
using cartest::sandbox;
using argv_t = std::vector<std::string>;
using namespace wifitest;

namespace {

using replies_t = std::vector<std::pair<int, std::string>>;

// Rows fill this by position, so the member order is part of every table below. {{}, "Home", true,
// {"Home"}, "New"} reads: no reply, state file naming Home, reboot asked for, profile Home
// deleted, New active at the end.
struct outcome {
  replies_t replies;
  std::string recorded;  // network in the state file afterwards; "" none
  bool reboot;
  std::vector<std::string> deleted;
  std::string active;
};

// SCOPED_TRACE puts the row's text on each failure below; the checks are EXPECTs, so one wrong
// field does not hide the others.
void expect_outcome(const fake_nm& nm, const outcome& want, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(nm.replies(), want.replies);
  // An empty name demands that the file is gone; a file that exists but is empty fails here.
  if (want.recorded.empty()) {
    EXPECT_FALSE(sandbox::exists(nm.state_path()));
  } else {
    EXPECT_EQ(sandbox::read_file(nm.state_path()), fake_nm::state_text(want.recorded));
  }
  EXPECT_EQ(nm.rebooted(), want.reboot);
  // Order and repeats count: {"Home", "Home"} needs two deletions of the same profile.
  EXPECT_EQ(nm.deleted_profiles(), want.deleted);
  EXPECT_EQ(nm.active(), want.active);
}

// Takes the bare "body" object, without the "head" a request carries on the broker. The ASSERT
// leaves only this helper when the text does not parse; the calling test goes on, so clean-up
// after the call still runs.
void change_request(const std::string& body_text) {
  cjson_ptr body(cJSON_Parse(body_text.c_str()));
  ASSERT_TRUE(body);
  wifi_change_recmqtt(body.get());
}

}  // namespace

struct request_row {
  const char* what;
  std::string active;
  std::string body;
  outcome want;
};

// Far and Gone stand for networks out of reach, Dead for one that can be joined but has no
// internet. The state file is expected to stay whenever the board ends on Home or New, or on no
// network, and to be gone once it has settled on the default, tolvo.
const request_row c_request_rows[] = {
    {"joined, internet: previous profile deleted, reboot, state kept for the check", "Home",
     R"({"wifi_ssid":"New","wifi_password":"newpw","wifi_status":0})", {{}, "Home", true, {"Home"}, "New"}},
    {"member names in any letter case, no wifi_status", "Home", R"({"WIFI_SSID":"New","Wifi_Password":"newpw"})",
     {{}, "Home", true, {"Home"}, "New"}},
    {"joined, no internet: back on the default, new profile deleted, reply 8", "Home",
     R"({"wifi_ssid":"Dead","wifi_password":"deadpw"})", {{{8, "tolvo"}}, "", false, {"Dead"}, "tolvo"}},
    {"not in reach: back on the previous network, reply 5", "Home", R"({"wifi_ssid":"Far","wifi_password":"x"})",
     {{{5, "Home"}}, "Home", false, {}, "Home"}},
    {"wrong password: reply 6", "Home", R"({"wifi_ssid":"New","wifi_password":"bad"})",
     {{{6, "Home"}}, "Home", false, {}, "Home"}},
    {"other failure: reply 7 and reboot", "Home", R"({"wifi_ssid":"Odd","wifi_password":"x"})",
     {{{7, "Home"}}, "Home", true, {}, "Home"}},
    // The name of the last network seen is kept when none is active.
    {"return to the previous network fails too: reply 7 and reboot", "Gone",
     R"({"wifi_ssid":"Far","wifi_password":"x"})", {{{7, "Gone"}}, "Gone", true, {}, ""}},
    // The steps after the reboot request go on: the internet test deletes
    // the previous profile a second time.
    {"default network requested: previous profile and state file deleted, reboot", "Home",
     R"({"wifi_ssid":"tolvo","wifi_password":"50813972"})", {{}, "", true, {"Home", "Home"}, "tolvo"}},
};

class WifiChangeRequestRow : public ::testing::TestWithParam<request_row> {};
// The generated tests are numbered by position in the table, so a row put in the middle renumbers
// those after it; the text in "what" is what identifies a row.
INSTANTIATE_TEST_SUITE_P(Table, WifiChangeRequestRow, ::testing::ValuesIn(c_request_rows));

TEST_P(WifiChangeRequestRow, Outcome) {
  const request_row& r = GetParam();
  fake_nm nm(r.active, c_nets, "");
  change_request(r.body);
  expect_outcome(nm, r.want, r.what);
  // Rows that end without a state file still create and fill it first; once it is deleted, only
  // these log lines can show that.
  EXPECT_TRUE(nm.logged("文件已创建"));
  EXPECT_TRUE(nm.logged("写入成功"));
}

// Covers a missing password, a missing name, a name that is a number and a null password. All must
// be turned down before the first program runs, so not even the active network is queried or
// recorded.
TEST(WifiChangeRequest, UnusableRequestDoesNothing) {
  const std::vector<std::string> bodies = {
      R"({"wifi_ssid":"New"})", R"({"wifi_password":"newpw"})", R"({"wifi_ssid":5,"wifi_password":"newpw"})",
      R"({"wifi_ssid":"New","wifi_password":null})"};
  // Shared by all bodies: recorded calls add up, so once one body runs a program the bodies after
  // it fail too.
  fake_nm nm("Home", c_nets, "");
  for (const auto& b : bodies) {
    change_request(b);
    EXPECT_TRUE(nm.box.calls().empty()) << b;
    EXPECT_FALSE(sandbox::exists(nm.state_path())) << b;
  }
}

TEST(WifiChangeRequest, JoinThatCannotStartRepliesFour) {
  CARTEST_REQUIRE_SPAWN_FAILURES();
  fake_nm nm("Home", c_nets, "");
  // Every stand-in but nmcli.
  const std::string bin = nm.box.path("bin");
  // Only there to make the bin directory exist, which symlink() needs.
  sandbox::write_file(bin + "/.keep", "");
  for (const char* p : {"sudo", "iwgetid", "ping"}) {
    const std::string target = std::string(CAR_SOURCE_DIR) + "/tests/standins/standin";
    ASSERT_EQ(symlink(target.c_str(), (bin + "/" + p).c_str()), 0);
  }
  // Copied into a string, since the setenv below may invalidate the pointer getenv returns.
  const std::string saved = std::getenv("PATH");
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  change_request(R"({"wifi_ssid":"New","wifi_password":"newpw"})");
  setenv("PATH", saved.c_str(), 1);
  // The reply has no network name because nmcli is what gets asked for it, while the state file
  // still names Home because that name comes from iwgetid.
  expect_outcome(nm, {{{4, ""}}, "Home", false, {}, "Home"}, "nmcli missing");
  EXPECT_TRUE(nm.logged("❌ 无法执行连接命令。"));
}

// Each line is name, password and internet flag, separated by tabs. The default network is in
// reach here but has no internet, so falling back to it succeeds and the internet test after it
// fails; only Home has internet.
const std::string c_no_default_net = "Home\thomepw\t1\ntolvo\t50813972\t0\nNew\tnewpw\t0\n";

// "recorded" is the state file before the check, want.recorded the one after it. An empty "log"
// means that no log text is checked.
struct startup_row {
  const char* what;
  std::string active;
  std::string networks;
  std::string recorded;
  outcome want;
  std::string log;
};

// The row names compare the state file with the active network: "no change" has no file, "differs"
// has a file naming another network, "equal" one naming the active network. The last two rows
// differ only in tolvo's internet flag, and that alone decides the reboot.
const startup_row c_startup_rows[] = {
    {"no change, default network, internet: reply 0", "tolvo", c_nets, "", {{{0, "tolvo"}}, "", false, {}, "tolvo"}, ""},
    {"no change, another network, internet: nothing", "New", c_nets, "", {{}, "", false, {}, "New"}, ""},
    {"no change, default network, no internet", "tolvo", c_no_default_net, "", {{}, "", false, {}, "tolvo"},
     "没有更改WiFi"},
    {"no change, another network, no internet: recorded, to the default", "New", c_no_default_net, "",
     {{}, "New", false, {"New"}, "tolvo"}, ""},
    {"differs, on the default: back to the recorded network, which has internet", "tolvo", c_nets, "Home",
     {{}, "", false, {"tolvo"}, "Home"}, "成功回朔到上次WiFi"},
    {"differs, on the default: recorded network without internet", "tolvo",
     "Home\thomepw\t0\ntolvo\t50813972\t1\n", "Home", {{}, "Home", false, {}, "tolvo"},
     "成功回朔到上次WiFi但没网回到默认wifi"},
    {"differs, on the default: recorded network not in reach", "tolvo", "tolvo\t50813972\t1\n", "Home",
     {{}, "Home", false, {}, "tolvo"}, "说明不止一次更换wifi过"},
    {"differs, another network with internet: change confirmed, reply 1", "New", c_nets, "Home",
     {{{1, "New"}}, "", false, {}, "New"}, "wifi更改成功"},
    {"differs, another network without internet: to the default", "New", c_no_default_net, "Home",
     {{}, "", false, {}, "tolvo"}, "WiFi无网切回"},
    {"differs, another network without internet, default not in reach", "New", "New\tnewpw\t0\n", "Home",
     {{}, "Home", false, {}, "New"}, "WiFi无网切回"},
    {"equal, internet: the change did not take effect, reply 2", "Home", c_nets, "Home",
     {{{2, "Home"}}, "", false, {}, "Home"}, "wifi更改失败，继续使用原WiFi，可使用查询指令查询"},
    {"equal, no internet: reply 3, to the default, which has internet: reboot", "Home",
     "Home\thomepw\t0\ntolvo\t50813972\t1\n", "Home", {{{3, "Home"}}, "Home", true, {}, "tolvo"},
     "在WiFi更改失败情况下使用默认连接tolvo"},
    {"equal, no internet, default without internet either: no reboot", "Home",
     "Home\thomepw\t0\ntolvo\t50813972\t0\n", "Home",
     {{{3, "Home"}}, "Home", false, {}, "tolvo"}, "在WiFi更改失败情况下使用默认连接tolvo"},
};
class WifiStartupRow : public ::testing::TestWithParam<startup_row> {};
INSTANTIATE_TEST_SUITE_P(Table, WifiStartupRow, ::testing::ValuesIn(c_startup_rows));

TEST_P(WifiStartupRow, Outcome) {
  const startup_row& r = GetParam();
  fake_nm nm(r.active, r.networks, r.recorded);
  // The result is 0 in every row, also when networks cannot be joined, so it says nothing about
  // which branch ran; the outcome does.
  EXPECT_EQ(wifi_change_sendmqtt_init(), 0);
  expect_outcome(nm, r.want, r.what);
  if (!r.log.empty()) {
    EXPECT_TRUE(nm.logged(r.log));
  }
}

struct sequence_row {
  const char* what;
  std::string body;
  replies_t replies;  // of the request and then of the check
};

// Both requests leave a state file naming Home. After New is joined, file and active network
// differ, so the check replies 1; after Far fails the board is on Home again, they are equal, and
// it replies 2.
const sequence_row c_sequence_rows[] = {
    {"joined with internet: the check confirms with reply 1", R"({"wifi_ssid":"New","wifi_password":"newpw"})",
     {{1, "New"}}},
    {"not in reach: reply 5, then the check replies 2", R"({"wifi_ssid":"Far","wifi_password":"x"})",
     {{5, "Home"}, {2, "Home"}}},
};

class WifiChangeSequence : public ::testing::TestWithParam<sequence_row> {};
INSTANTIATE_TEST_SUITE_P(Table, WifiChangeSequence, ::testing::ValuesIn(c_sequence_rows));

TEST_P(WifiChangeSequence, RequestThenTheCheckAfterTheReboot) {
  const sequence_row& r = GetParam();
  fake_nm nm("Home", c_nets, "");
  change_request(r.body);
  // The reboot is only a recorded call here, so the check can run at once in the same process, on
  // the state file and active network the request left.
  wifi_change_sendmqtt_init();
  EXPECT_EQ(nm.replies(), r.replies) << r.what;
  EXPECT_FALSE(sandbox::exists(nm.state_path())) << r.what;
}

// The whole string is compared, which fixes the member order, body before head, and the form
// without spaces. Only the code is passed in; the name is looked up.
TEST(WifiChangeReply, SingleLineWithTheActiveNetwork) {
  fake_nm nm("New", c_nets, "");
  EXPECT_EQ(wifichange_reply_text(8), R"({"body":{"wifi_status":8,"wifi_ssid":"New"},"head":{"message_type":3004}})");
}

// A change request through a real broker and the real controller: the
// network is not in reach, so the board goes back and replies 5.
TEST(WifiChangeReplyE2E, ReachesTheAppThroughTheBroker) {
  fake_nm nm("Home", c_nets, "", false);
  cartest::broker b(nm.box);
  const std::string id = "12020300000001";
  cartest::write_device_id(nm.box, id + "\n");
  cartest::controller car(nm.box, b.env());
  car.start();
  // Both subscriptions are the controller's. The app connects only afterwards, as its own
  // subscription would count too, and the request must not go out before the controller is
  // listening.
  ASSERT_TRUE(cartest::wait_until([&] { return b.subscriptions().size() == 2; }, 30s)) << car.stdout_text();
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe(id));
  // The heartbeat starts once the start-up check is done; a request sent
  // before would meet the check, which takes the state file it writes for
  // a change that did not take effect.
  ASSERT_TRUE(app.wait_count(id, 1, 15s));
  // The space in the password shows whether it reaches nmcli in one piece.
  ASSERT_EQ(app.publish("app2dev/" + id,
                        R"({"head":{"message_type":2004},"body":{"wifi_ssid":"Far","wifi_password":"x y"}})"),
            MOSQ_ERR_SUCCESS);
  const std::string want = R"({"body":{"wifi_status":5,"wifi_ssid":"Home"},"head":{"message_type":3004}})";
  EXPECT_TRUE(app.wait_for(
      [&](const auto& ms) {
        // Heartbeats arrive on the same topic, so the reply is searched for among all messages.
        return std::any_of(ms.begin(), ms.end(), [&](const auto& m) { return m.payload == want; });
      },
      15s));
  // Stopped first, so that nothing changes the files while they are read.
  car.kill_now();
  EXPECT_EQ(sandbox::read_file(nm.state_path()), fake_nm::state_text("Home"));
  EXPECT_EQ(nm.active(), "Home");
  bool joined = false;
  // The full argument list must match, so a password on the command line would fail here.
  for (const auto& c : nm.box.calls("nmcli")) joined |= c == argv_t{"nmcli", "--ask", "dev", "wifi", "connect", "Far"};
  EXPECT_TRUE(joined);
  // The password goes to nmcli as input instead. Exactly one input is expected although nmcli runs
  // several times: the queries and the return to Home pass none.
  EXPECT_EQ(nm.box.inputs("nmcli"), (std::vector<std::string>{"x y"}));
}
