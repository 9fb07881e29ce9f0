// The Wi-Fi toolkit against a scripted nmcli: the scan and its reply, joins
// and their result codes, the fallback, the internet test, profile deletion
// and the state file.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/cjson_handles.h"
#include "common/process_run.h"
#include "common/settings.h"
#include "modules/logger/mylog.h"
#include "services/device_wifi_change.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/sandbox.h"

using namespace std::chrono_literals;
using cartest::sandbox;
using argv_t = std::vector<std::string>;

namespace {


// A sandbox with logging up, so the operator texts can be checked.
// One per test: the settings are read when the sandbox is made, so variables
// a test needs are set before it.
struct wifi_box {
  sandbox box;
  wifi_box() {
    EXPECT_EQ(mylog_init(), 0);
    box.clear_calls();  // the log set-up runs chmod
  }
  ~wifi_box() { my_log_close(); }
  // Between the rows of a table: no calls recorded, an empty log.
  void reset() const {
    box.clear_calls();
    EXPECT_EQ(truncate(box.home_path("log/log.log").c_str(), 0), 0);
  }
  std::string log() const { return sandbox::read_file(box.home_path("log/log.log")); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
};

// The scan's output as nmcli's terse query prints it; the active-network
// query answers from a file so both queries can be scripted together.
void script_scan(const sandbox& box, const std::string& list, const std::string& active = "") {
  sandbox::write_file(box.path("list.out"), list);
  sandbox::write_file(box.path("active.out"), active.empty() ? "no:Other\n" : "no:Other\nyes:" + active + "\n");
  box.script("nmcli",
             "if [ \"$*\" = '-t -f SSID,SIGNAL dev wifi list' ]; then cat '" + box.path("list.out") +
                 "'; exit 0; fi\n"
                 "if [ \"$*\" = '-t -f ACTIVE,SSID dev wifi' ]; then cat '" + box.path("active.out") + "'; fi\n");
}

struct scanned {
  std::string current;
  std::vector<std::pair<std::string, int>> networks;
};

scanned parse_scan(const std::string& text) {
  scanned s;
  cjson_ptr root(cJSON_Parse(text.c_str()));
  EXPECT_TRUE(root) << text;
  if (!root) return s;
  // "body" first, then "head"; in the body the network in use comes first.
  const cJSON* body = root->child;
  EXPECT_STREQ(body->string, "body");
  EXPECT_STREQ(body->next->string, "head");
  EXPECT_EQ(cJSON_GetObjectItem(body->next, "message_type")->valueint, 3003);
  EXPECT_STREQ(body->child->string, "current_connected");
  EXPECT_STREQ(body->child->next->string, "available_wifi");
  s.current = body->child->valuestring;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, body->child->next) {
    s.networks.emplace_back(cJSON_GetObjectItem(item, "ssid")->valuestring,
                            cJSON_GetObjectItem(item, "strength")->valueint);
  }
  return s;
}

}  // namespace

TEST(WifiScan, MergesByNameKeepsStrongestListsFiftyAndUpStrongestFirst) {
  wifi_box w;
  script_scan(w.box,
              "Cafe:40\nHome:55\nCafe:70\nEdge49:49\nEdge50:50\n:80\n::90\nNoColon\nBare:\nWord:abc\n"
              "Num:77dB\nHome:52\n",
              "Home");
  const std::string text = scan_wifi_reply();
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("\n\t"), std::string::npos) << "printed in the indented form";
  const scanned s = parse_scan(text);
  EXPECT_EQ(s.current, "Home");
  const std::vector<std::pair<std::string, int>> expected = {{"Num", 77}, {"Cafe", 70}, {"Home", 55}, {"Edge50", 50}};
  EXPECT_EQ(s.networks, expected);
}

TEST(WifiScan, NamesWithColonsAndBackslashesAreReadAsNmcliEscapesThem) {
  wifi_box w;
  // nmcli -t escapes ':' and '\' inside a value with a backslash.
  script_scan(w.box,
              "Cafe\\:2:88\n"       // Cafe:2
              "a\\\\b:66\n"         // a\b
              "\\:lead\\\\:61\n"    // :lead\  (a backslash at the end of the name)
              "x\\y:58\n"           // a lone backslash before another letter stays
              "Cafe\\:2:70\n"       // the same network again: merged, strongest kept
              "Cafe\\:3:40\n",      // weak
              "Office\\:1st floor");
  const scanned s = parse_scan(scan_wifi_reply());
  EXPECT_EQ(s.current, "Office:1st floor");
  const std::vector<std::pair<std::string, int>> expected = {
      {"Cafe:2", 88}, {"a\\b", 66}, {":lead\\", 61}, {"x\\y", 58}};
  EXPECT_EQ(s.networks, expected);
}

TEST(WifiScan, NoActiveNetworkGivesEmptyCurrentAndKeepsTheLastOneSeen) {
  wifi_box w;
  script_scan(w.box, "A:60\n");
  EXPECT_EQ(parse_scan(scan_wifi_reply()).current, "");
  script_scan(w.box, "A:60\n", "Home");
  EXPECT_EQ(parse_scan(scan_wifi_reply()).current, "Home");
  // "yes:" with no name and no "yes" line at all keep the earlier name.
  script_scan(w.box, "A:60\n");
  sandbox::write_file(w.box.path("active.out"), "yes:\nno:Home\n");
  EXPECT_EQ(parse_scan(scan_wifi_reply()).current, "Home");
  EXPECT_EQ(wifi_current_ssid(), "Home");
}

TEST(WifiScan, HundredAndFiftyNetworksAreCappedAtTheFirstHundredNames) {
  wifi_box w;
  std::string list;
  // The first 100 names are weak to strong; the 50 after them are the
  // strongest of all and still dropped, since the table is full.
  for (int i = 0; i < 150; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "N%03d:%d\n", i, i < 100 ? 50 + i / 2 : 100);
    list += line;
  }
  script_scan(w.box, list);
  const scanned s = parse_scan(scan_wifi_reply());
  ASSERT_EQ(s.networks.size(), 100u);
  for (const auto& [name, strength] : s.networks) EXPECT_LT(name, "N100") << name;
  EXPECT_TRUE(std::is_sorted(s.networks.begin(), s.networks.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; }));
  EXPECT_EQ(s.networks.front().second, 99);
  EXPECT_EQ(s.networks.back().second, 50);
}

TEST(WifiScan, LongLinesAreReadInPiecesAndOddNamesStayWellFormed) {
  wifi_box w;
  // 250 characters before the colon: the first two 99-character pieces have
  // no colon; the third holds the last 52 characters and the strength.
  const std::string long_name(250, 'x');
  const std::string odd = "say \"hi\" \\ 网络 {x}";
  script_scan(w.box, long_name + ":80\n" + odd + ":66\n");
  const scanned s = parse_scan(scan_wifi_reply());
  const std::vector<std::pair<std::string, int>> expected = {{std::string(52, 'x'), 80}, {odd, 66}};
  EXPECT_EQ(s.networks, expected);
}

// Network names are bytes: one that is not UTF-8, or one cut at 127 bytes
// inside a character, reaches both replies as text, the bad part replaced.
TEST(WifiScan, NamesThatAreNotUtf8ReachTheRepliesAsText) {
  wifi_box w;
  const std::string cut = std::string(126, 'n') + "\xE7\xBD\x91";  // 网 across the 127th byte
  const std::string cut_shown = std::string(126, 'n') + "\xEF\xBF\xBD";
  script_scan(w.box, "Caf\xE9:70\n\xFF\xFE" "bad:60\n", cut);
  const scanned s = parse_scan(scan_wifi_reply());
  EXPECT_EQ(s.current, cut_shown);
  const std::vector<std::pair<std::string, int>> expected = {{"Caf\xEF\xBF\xBD", 70},
                                                             {"\xEF\xBF\xBD\xEF\xBF\xBD" "bad", 60}};
  EXPECT_EQ(s.networks, expected);
  EXPECT_EQ(wifichange_reply_text(1),
            "{\"body\":{\"wifi_status\":1,\"wifi_ssid\":\"" + cut_shown + "\"},\"head\":{\"message_type\":3004}}");
}

TEST(WifiScan, ScanThatCannotStartSendsNothing) {
  CARTEST_REQUIRE_SPAWN_FAILURES();
  wifi_box w;
  const std::string saved = std::getenv("PATH");
  setenv("PATH", w.box.path("nothing").c_str(), 1);
  EXPECT_EQ(scan_wifi_reply(), "");
  scan_wifi_json();
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(w.logged("{\"error\": \"无法执行扫描命令\"}"));
}

TEST(WifiJoin, OutputTextDecidesTheCode) {
  struct row {
    std::string output;
    int rc;
    int code;
    std::string log;
  };
  const std::vector<row> rows = {
      {"Device 'wlan0' successfully activated with 'abc'.\n", 0, 0, "✅ 已成功连接到：Net"},
      {"Error: No network with SSID 'Net' found.\n", 10, -2, "❌ 连接失败：Wi-Fi 'Net' 不存在。"},
      {"Error: Connection activation failed: Secrets were required, but not provided.\n", 4, -3,
       "❌ 连接失败：密码错误。"},
      {"Error: incorrect password\n", 4, -3, "❌ 连接失败：密码错误。"},
      // The texts are tested in order, and the exit status is not used.
      {"incorrect password first, then successfully activated\n", 4, 0, "✅ 已成功连接到：Net"},
      {"Error: Device busy\n", 0, -4, "❌ 连接失败，未知错误：Error: Device busy"},
      {"", 0, -4, "❌ 连接失败，未知错误："},
  };
  wifi_box w;
  for (const row& r : rows) {
    w.reset();
    w.box.answer("nmcli", r.output, r.rc);
    EXPECT_EQ(connect_wifi("Net", "pw"), r.code) << r.output;
    EXPECT_TRUE(w.logged("🔌 正在连接 Wi-Fi：Net...")) << r.output;
    EXPECT_TRUE(w.logged(r.log)) << r.output << w.log();
    EXPECT_EQ(w.box.calls("nmcli"), (std::vector<argv_t>{{"nmcli", "dev", "wifi", "connect", "Net", "password", "pw"}}));
  }
}

TEST(WifiJoin, NamesAndPasswordsReachNmcliUnchanged) {
  wifi_box w;
  w.box.answer("nmcli", "successfully activated\n");
  const std::string marker = w.box.path("pwned");
  const std::vector<std::string> texts = {
      "my home net", "it's", "\"quoted\"", "$(touch " + marker + ")", "`touch " + marker + "`",
      "a;touch " + marker, "-rf", "--help", "网络 五楼", "back\\slash", "*", "",
  };
  for (const std::string& t : texts) {
    w.box.clear_calls();
    EXPECT_EQ(connect_wifi(t.c_str(), t.c_str()), 0) << t;
    EXPECT_EQ(w.box.calls("nmcli"), (std::vector<argv_t>{{"nmcli", "dev", "wifi", "connect", t, "password", t}})) << t;
  }
  EXPECT_FALSE(sandbox::exists(marker));
}

TEST(WifiJoin, FallbackReturnsToThePreviousNetwork) {
  struct row {
    std::string fallback;
    std::string fallback_output;
    int code;
    size_t calls;
    std::string log;
  };
  const std::vector<row> rows = {
      {"Home", "successfully activated\n", -2, 2, "✅ 回退连接成功：Home"},
      {"Home", "Error: No network with SSID 'Home' found.\n", -5, 2, "❌ 回退连接失败：Error: No network"},
      {"", "", -2, 1, "❌ 连接失败：Wi-Fi 'Far' 不存在。"},
  };
  wifi_box w;
  for (const row& r : rows) {
    w.reset();
    sandbox::write_file(w.box.path("fallback.out"), r.fallback_output);
    w.box.script("nmcli", "if [ $# -eq 4 ]; then cat '" + w.box.path("fallback.out") +
                              "'; else echo \"Error: No network with SSID '$4' found.\"; fi\n");
    EXPECT_EQ(connect_wifi_with_fallback("Far", "pw", r.fallback.c_str()), r.code) << r.fallback;
    const auto calls = w.box.calls("nmcli");
    ASSERT_EQ(calls.size(), r.calls);
    if (r.calls == 2) {
      EXPECT_EQ(calls[1], (argv_t{"nmcli", "dev", "wifi", "connect", "Home"}));
      EXPECT_TRUE(w.logged("⚠️ 连接失败，尝试回退连接原Wi-Fi：Home"));
    }
    EXPECT_TRUE(w.logged(r.log)) << w.log();
  }
}

TEST(WifiJoin, ChangeFallsBackToTheNetworkActiveBefore) {
  wifi_box w;
  w.box.script("nmcli",
               "case \"$*\" in\n"
               "  '-t -f ACTIVE,SSID dev wifi') echo 'yes:Home' ;;\n"
               "  'dev wifi connect Home') echo 'successfully activated' ;;\n"
               "  *) echo 'Error: Secrets were required' ;;\n"
               "esac\n");
  EXPECT_EQ(change_wifi_connect("New", "bad"), -3);
  EXPECT_EQ(w.box.calls("nmcli").back(), (argv_t{"nmcli", "dev", "wifi", "connect", "Home"}));
  EXPECT_TRUE(w.logged("返回代码：-3"));
}

TEST(WifiInternet, UpToFourPingsOfOneSecond) {
  struct row {
    std::string script;
    int result;
    size_t pings;
  };
  const std::vector<row> rows = {
      {"exit 0\n", 0, 1},
      {"exit 1\n", 1, 4},
      // The third attempt answers.
      {"n=$(grep -c '^ping' \"$CAR_STANDIN_LOG\"); [ \"$n\" -ge 3 ]\n", 0, 3},
  };
  setenv("CAR_INTERNET_HOST", "internet.test", 1);
  sandbox box;
  for (const row& r : rows) {
    box.clear_calls();
    box.script("ping", "echo noise; echo noise >&2\n" + r.script);
    EXPECT_EQ(can_access_internet(), r.result);
    const auto calls = box.calls("ping");
    ASSERT_EQ(calls.size(), r.pings);
    for (const auto& c : calls) EXPECT_EQ(c, (argv_t{"ping", "-c", "1", "-W", "1", "internet.test"}));
  }
}

TEST(WifiProfile, DeleteBySsid) {
  wifi_box w;
  EXPECT_EQ(delete_wifi_by_ssid(""), -1);
  EXPECT_EQ(delete_wifi_by_ssid(nullptr), -1);
  EXPECT_TRUE(w.box.calls().empty());
  w.box.answer("nmcli", "", 0);
  EXPECT_EQ(delete_wifi_by_ssid("-my net"), 0);
  EXPECT_TRUE(w.logged("Successfully deleted WiFi connection named: -my net"));
  w.box.answer("nmcli", "", 10);
  EXPECT_EQ(delete_wifi_by_ssid("Gone"), 10);
  EXPECT_TRUE(w.logged("Failed to delete WiFi connection named: Gone"));
  EXPECT_EQ(w.box.calls("nmcli"),
            (std::vector<argv_t>{{"nmcli", "connection", "delete", "-my net"}, {"nmcli", "connection", "delete", "Gone"}}));
}

TEST(WifiStateFile, CreatedOwnerOnlyAndExistingOneLeftAlone) {
  wifi_box w;
  const mode_t old_mask = umask(0);  // the mode must come from the create itself
  const std::string path = w.box.home_path("device_wifi.conf");
  EXPECT_EQ(check_or_create_wifi_conf(), 0);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  sandbox::write_file(path, "SSID=Kept\n");
  EXPECT_EQ(check_or_create_wifi_conf(), 0);
  EXPECT_EQ(sandbox::read_file(path), "SSID=Kept\n");
  umask(old_mask);
  std::filesystem::remove_all(w.box.home());
  EXPECT_EQ(check_or_create_wifi_conf(), -1);
}

TEST(WifiStateFile, RecordsTheActiveNetworkWithItsSavedPassword) {
  struct row {
    std::string active;  // what iwgetid -r prints
    std::string password;
  };
  // Names are compared as plain text: "a.b" must not match "axb".
  const std::vector<row> rows = {
      {"Home\n", "homepw"},        // the file name names the network
      {"Office\n", "in-lineOffice"},  // a psk line holding the name
      {"a.b\n", "dotted"},
      {"Nowhere\n", ""},           // no match: empty password
      {"", ""},                    // not connected: empty name, no lookup
      {"Eq\n", "ab=cd=="},         // a passphrase may hold "="
      {"car_test_nm\n", ""},       // named in the connection directory's path only
  };
  char nm_template[] = "/tmp/car_test_nm.XXXXXX";
  ASSERT_NE(mkdtemp(nm_template), nullptr);
  const std::string nm = nm_template;
  setenv("CAR_NM_DIR", nm.c_str(), 1);
  wifi_box w;
  for (const row& r : rows) {
    w.reset();
    std::filesystem::remove(w.box.home_path("device_wifi.conf"));
    sandbox::write_file(nm + "/Home.nmconnection", "[wifi]\nssid=Home\n[wifi-security]\nkey-mgmt=wpa-psk\npsk=homepw\n");
    sandbox::write_file(nm + "/sub/conn1.nmconnection", "[wifi-security]\npsk=in-lineOffice\n");
    sandbox::write_file(nm + "/axb.nmconnection", "psk=wrong\n");
    sandbox::write_file(nm + "/a.b.nmconnection", "#psk=comment\npsk=dotted\n");
    sandbox::write_file(nm + "/Eq.nmconnection", "psk=ab=cd==\n");
    w.box.answer("iwgetid", r.active);
    const mode_t old_mask = umask(0);
    EXPECT_EQ(write_wifi_conf(), 0);
    umask(old_mask);
    const std::string name = r.active.substr(0, r.active.find('\n'));
    const std::string path = w.box.home_path("device_wifi.conf");
    EXPECT_EQ(sandbox::read_file(path), "SSID=" + name + "\nPASSWORD=" + r.password + "\n") << name;
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(w.box.calls(), (std::vector<argv_t>{{"iwgetid", "-r"}})) << "no search program is run";
    EXPECT_TRUE(w.logged("已写入到配置文件: " + path));
  }
  std::filesystem::remove_all(nm);
}

TEST(WifiStateFile, ExistingWiderFileIsNarrowedWhenRewritten) {
  wifi_box w;
  const std::string path = w.box.home_path("device_wifi.conf");
  sandbox::write_file(path, "old\n");
  chmod(path.c_str(), 0644);
  w.box.answer("iwgetid", "Home\n");
  EXPECT_EQ(write_wifi_conf(), 0);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sandbox::read_file(path), "SSID=Home\nPASSWORD=\n");
}

TEST(WifiStateFile, ReadBackCompareAndDelete) {
  wifi_box w;
  const std::string path = w.box.home_path("device_wifi.conf");
  w.box.script("nmcli", "echo 'yes:Home'\n");
  EXPECT_EQ(extract_wifi_file(), -1);
  EXPECT_EQ(compare_ssid_with_file(), -1);

  sandbox::write_file(path, "junk\r\nSSID=First\nPASSWORD=\r\nSSID=Home\r\n");
  EXPECT_EQ(extract_wifi_file(), 0);
  EXPECT_EQ(wifi_last_ssid(), "Home");  // a later line replaces an earlier one
  EXPECT_EQ(wifi_last_password(), "");
  EXPECT_TRUE(w.logged("SSID: Home"));
  // The comparison takes the first SSID line.
  EXPECT_EQ(compare_ssid_with_file(), 1);
  EXPECT_TRUE(w.logged("File SSID: First"));
  EXPECT_TRUE(w.logged("Current SSID: Home"));
  EXPECT_TRUE(w.logged("wifi发生改变或其他问题"));
  sandbox::write_file(path, "SSID=Home\nPASSWORD=pw\n");
  EXPECT_EQ(compare_ssid_with_file(), 0);
  EXPECT_TRUE(w.logged("wifi没有发生改变或其他问题"));
  EXPECT_EQ(extract_wifi_file(), 0);
  EXPECT_EQ(wifi_last_password(), "pw");

  delete_wifi_conf();
  EXPECT_FALSE(sandbox::exists(path));
  EXPECT_TRUE(w.logged("Deleted: " + path));
}

// The state file holds a password and the browser is started on another
// thread as the desktop user: a program started while the file is being read
// must not inherit a descriptor of it. A FIFO holds the read open meanwhile.
TEST(WifiStateFile, ProgramStartedDuringAReadGetsNoDescriptorOfIt) {
  wifi_box w;
  const std::string path = w.box.home_path("device_wifi.conf");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::thread reader([] { EXPECT_EQ(extract_wifi_file(), 0); });
  // Returns once the reader has opened its end.
  fd_handle writer(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);
  const child_result listing = process_run({"ls", "-l", "/proc/self/fd"}, child_output::capture);
  const std::string text = "SSID=Fifo\nPASSWORD=secret\n";
  EXPECT_EQ(write(writer.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  writer.reset();
  reader.join();
  ASSERT_TRUE(listing.exited_ok());
  EXPECT_EQ(listing.output.find(path), std::string::npos) << listing.output;
  EXPECT_EQ(wifi_last_ssid(), "Fifo");
}

TEST(WifiCommandOutput, FirstLineOrBufferUnchanged) {
  sandbox box;
  char buffer[8] = "keep";
  box.answer("iwgetid", "");
  EXPECT_EQ(get_command_output({"iwgetid"}, buffer, sizeof buffer), buffer);
  EXPECT_STREQ(buffer, "keep");
  box.answer("iwgetid", "LongerThanSeven\nsecond\n");
  EXPECT_STREQ(get_command_output({"iwgetid"}, buffer, sizeof buffer), "LongerT");
  box.answer("iwgetid", "ab\ncd\n");
  EXPECT_STREQ(get_command_output({"iwgetid"}, buffer, sizeof buffer), "ab");
}

TEST(WifiCommandOutput, ProgramThatCannotStartGivesNothing) {
  CARTEST_REQUIRE_SPAWN_FAILURES();
  sandbox box;
  char buffer[8] = "keep";
  EXPECT_EQ(get_command_output({"no-such-program-here"}, buffer, sizeof buffer), nullptr);
}

TEST(WifiScanHelpers, FindAndOrder) {
  wifi_entry table[3] = {{"A", 10}, {"B", 90}, {"b", 50}};
  EXPECT_EQ(find_ssid(table, 3, "b"), 2);
  EXPECT_EQ(find_ssid(table, 3, "C"), -1);
  EXPECT_EQ(find_ssid(table, 1, "B"), -1);
  EXPECT_TRUE(cmp_signal_desc(table[1], table[0]));
  EXPECT_FALSE(cmp_signal_desc(table[0], table[1]));
}

// The 2003 request and its 3003 reply through a real broker and the real
// controller.
TEST(WifiScanE2E, ReplyReachesTheAppThroughTheBroker) {
  sandbox box;
  cartest::broker b(box);
  const std::string id = "12020300000001";
  cartest::write_device_id(box, id + "\n");
  script_scan(box, "Cafe:40\nHome:55\nCafe:70\nWeak:49\n", "Home");
  cartest::controller car(box, b.env());
  car.start();
  ASSERT_TRUE(cartest::wait_until([&] { return b.subscriptions().size() == 2; }, 30s)) << car.stdout_text();
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe(id));  // the heartbeat comes here too
  ASSERT_EQ(app.publish("app2dev/" + id, R"({"head":{"message_type":2003},"body":{}})"), MOSQ_ERR_SUCCESS);
  auto is_scan = [](const cartest::mqtt_message& m) { return m.payload.find("3003") != std::string::npos; };
  ASSERT_TRUE(app.wait_for([&](const auto& ms) { return std::any_of(ms.begin(), ms.end(), is_scan); }, 15s));
  car.kill_now();
  const auto ms = app.messages(id);
  const auto scan = std::find_if(ms.begin(), ms.end(), is_scan);
  const scanned s = parse_scan(scan->payload);
  EXPECT_EQ(s.current, "Home");
  EXPECT_EQ(s.networks, (std::vector<std::pair<std::string, int>>{{"Cafe", 70}, {"Home", 55}}));
  EXPECT_NE(scan->payload.find("\n\t"), std::string::npos);
}

// A scan whose network list hangs (with a program it started) holds the
// requests behind it only up to nmcli's deadline: then nmcli is killed with
// its group, the scan replies as for an nmcli that failed (no networks), one
// warning names it, and the reboot request sent after the scan runs.
TEST(WifiScanE2E, AHungNmcliEndsAtItsDeadlineAndTheRebootBehindItRuns) {
  sandbox box;
  cartest::broker b(box);
  const std::string id = "12020300000001";
  cartest::write_device_id(box, id + "\n");
  box.script("nmcli", R"(if [ "$*" = "-t -f SSID,SIGNAL dev wifi list" ]; then
  sleep 120 & echo $! > "$CAR_STANDIN_DIR/grandchild.pid"; sleep 120
fi
if [ "$*" = "-t -f ACTIVE,SSID dev wifi" ]; then echo yes:Home; fi
)");
  // As the controller applies it: the same pause scale as this process.
  const auto deadline = process_deadline_scaled(c_program_deadline);
  ASSERT_LT(deadline, 20s) << "the harness scales pauses down";
  cartest::controller car(box, b.env());
  car.start();
  ASSERT_TRUE(cartest::wait_until([&] { return b.subscriptions().size() == 2; }, 30s)) << car.stdout_text();
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe(id));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(app.publish("app2dev/" + id, R"({"head":{"message_type":2003},"body":{}})"), MOSQ_ERR_SUCCESS);
  ASSERT_EQ(app.publish("app2dev/" + id, R"({"head":{"message_type":2011},"body":{}})"), MOSQ_ERR_SUCCESS);

  const argv_t reboot = {"sudo", "reboot"};
  auto rebooted = [&] {
    const auto calls = box.calls("sudo");
    return std::find(calls.begin(), calls.end(), reboot) != calls.end();
  };
  ASSERT_TRUE(cartest::wait_until(rebooted, std::chrono::ceil<std::chrono::milliseconds>(deadline) + 30s))
      << car.stdout_text();
  const auto took = std::chrono::steady_clock::now() - sent;
  std::printf("reboot ran %.2f s after the scan request (deadline %.2f s)\n",
              std::chrono::duration<double>(took).count(), std::chrono::duration<double>(deadline).count());
  EXPECT_GE(took, deadline) << "the reboot waited in line behind the scan";
  EXPECT_LT(took, deadline + 15s);

  auto is_scan = [](const cartest::mqtt_message& m) { return m.payload.find("3003") != std::string::npos; };
  ASSERT_TRUE(app.wait_for([&](const auto& ms) { return std::any_of(ms.begin(), ms.end(), is_scan); }, 15s));
  ASSERT_TRUE(car.wait_log("nmcli did not end within its deadline", 5s));
  // Gone, or a zombie its new parent has yet to reap.
  const std::string pid_text = sandbox::read_file(box.path("standin/grandchild.pid"));
  ASSERT_FALSE(pid_text.empty());
  const std::string stat = "/proc/" + std::to_string(std::stoi(pid_text)) + "/stat";
  EXPECT_TRUE(cartest::wait_until(
      [&] {
        const std::string text = sandbox::read_file(stat);
        return text.empty() || text.find(") Z ") != std::string::npos;
      },
      10s))
      << "the program nmcli started outlived its group";
  car.kill_now();

  // In order: the list that hung, then the reboot; one warning.
  const auto calls = box.calls();
  const argv_t list = {"nmcli", "-t", "-f", "SSID,SIGNAL", "dev", "wifi", "list"};
  const auto listed = std::find(calls.begin(), calls.end(), list);
  ASSERT_NE(listed, calls.end());
  EXPECT_NE(std::find(listed, calls.end(), reboot), calls.end());
  const auto lines = car.log();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("did not end within its deadline") != std::string::npos; }),
            1);
  const auto ms = app.messages(id);
  const scanned s = parse_scan(std::find_if(ms.begin(), ms.end(), is_scan)->payload);
  EXPECT_EQ(s.current, "Home");
  EXPECT_TRUE(s.networks.empty());
  EXPECT_EQ(car.stdout_text().find("Sanitizer"), std::string::npos) << car.stdout_text();
}

// A link in the state file's place: the network's password is never written
// through it.
TEST(WifiStateFile, LinkInItsPlaceIsNotWrittenThrough) {
  wifi_box w;
  const std::string victim = w.box.path("victim");
  sandbox::write_file(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), w.box.home_path("device_wifi.conf").c_str()), 0);
  w.box.answer("iwgetid", "Home\n");
  EXPECT_EQ(write_wifi_conf(), -1);
  EXPECT_EQ(sandbox::read_file(victim), "keep");
}
