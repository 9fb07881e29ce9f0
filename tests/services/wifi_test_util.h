// A small scripted NetworkManager for the Wi-Fi tests: the stand-ins nmcli,
// iwgetid and ping share one "active network" file and a table of networks
// in reach (name, password, internet), so every row of the change request
// and of the start-up check plays out as on the board.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "common/cjson_handles.h"
#include "modules/logger/mylog.h"
#include "tests/support/sandbox.h"

namespace wifitest {

using cartest::sandbox;


constexpr char c_fake_nmcli[] = R"sh(d="$CAR_STANDIN_DIR"
active=$(cat "$d/active" 2>/dev/null)
row=$(awk -F'\t' -v n="$4" '$1==n {print; exit}' "$d/networks")
if [ "$*" = "-t -f ACTIVE,SSID dev wifi" ]; then
  # Terse output as nmcli prints it: ':' and '\' in a value escaped.
  echo "no:Neighbour"
  [ -n "$active" ] && printf 'yes:%s\n' "$(printf '%s' "$active" | sed 's/[\\:]/\\&/g')"
  exit 0
fi
if [ "$1 $2 $3" = "dev wifi connect" ]; then
  # A failed activation leaves the device without a network.
  if [ -z "$row" ]; then : > "$d/active"; echo "Error: No network with SSID '$4' found."; exit 10; fi
  pw=$(printf '%s\n' "$row" | cut -f2)
  if [ "$pw" = '!other' ]; then : > "$d/active"; echo "Error: Connection activation failed: device gone."; exit 4; fi
  if [ $# -ge 6 ] && [ "$6" != "$pw" ]; then
    : > "$d/active"; echo "Error: Connection activation failed: (7) Secrets were required, but not provided."; exit 4
  fi
  printf '%s' "$4" > "$d/active"
  echo "Device 'wlan0' successfully activated with 'uuid'."
fi
exit 0
)sh";

constexpr char c_fake_iwgetid[] = R"(a=$(cat "$CAR_STANDIN_DIR/active" 2>/dev/null); [ -n "$a" ] && echo "$a"; exit 0
)";

constexpr char c_fake_ping[] = R"(a=$(cat "$CAR_STANDIN_DIR/active" 2>/dev/null)
[ -n "$a" ] && awk -F'\t' -v n="$a" '$1==n && $3==1 {found=1} END {exit !found}' "$CAR_STANDIN_DIR/networks"
)";

// Every network the tests know, with the password NetworkManager saved.
const std::vector<std::pair<std::string, std::string>> c_saved = {
    {"Home", "homepw"}, {"tolvo", "50813972"}, {"New", "newpw"}, {"Dead", "deadpw"}, {"Gone", "gonepw"}};

// The settings are read when the sandbox is made: the variables come first.
struct wifi_settings {
  std::string nm_dir;
  wifi_settings() {
    char tmpl[] = "/tmp/car_test_nm.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) nm_dir = tmpl;
    setenv("CAR_WIFI_SSID", "tolvo", 1);
    setenv("CAR_WIFI_PASSWORD", "50813972", 1);
    setenv("CAR_NM_DIR", nm_dir.c_str(), 1);
  }
  ~wifi_settings() { std::filesystem::remove_all(nm_dir); }
};

// One per test (each row of a table is a test of its own).
struct fake_nm : wifi_settings {
  sandbox box;
  // in_process: this process logs to the sandbox's home; false when the
  // real controller runs there and writes the log itself.
  fake_nm(const std::string& active, const std::string& networks, const std::string& recorded,
          bool in_process = true)
      : in_process_(in_process) {
    if (in_process_) {
      EXPECT_EQ(mylog_init(), 0);
    }
    for (const auto& [name, pw] : c_saved) {
      sandbox::write_file(nm_dir + "/" + name + ".nmconnection", "[wifi]\nssid=" + name + "\npsk=" + pw + "\n");
    }
    box.script("nmcli", c_fake_nmcli);
    box.script("iwgetid", c_fake_iwgetid);
    box.script("ping", c_fake_ping);
    sandbox::write_file(box.path("standin/active"), active);
    sandbox::write_file(box.path("standin/networks"), networks);
    if (!recorded.empty()) sandbox::write_file(state_path(), state_text(recorded));
    box.clear_calls();
  }
  ~fake_nm() {
    if (in_process_) my_log_close();
  }
  bool in_process_;

  std::string state_path() const { return box.home_path("device_wifi.conf"); }
  static std::string state_text(const std::string& name) {
    for (const auto& [n, pw] : c_saved) {
      if (n == name) return "SSID=" + n + "\nPASSWORD=" + pw + "\n";
    }
    return "SSID=" + name + "\nPASSWORD=\n";
  }
  std::string active() const { return sandbox::read_file(box.path("standin/active")); }
  std::string log() const { return sandbox::read_file(box.home_path("log/log.log")); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  bool rebooted() const {
    for (const auto& c : box.calls("sudo")) {
      if (c == std::vector<std::string>{"sudo", "reboot"}) return logged("重启成功");
    }
    return false;
  }
  std::vector<std::string> deleted_profiles() const {
    std::vector<std::string> out;
    for (const auto& c : box.calls("nmcli")) {
      if (c.size() == 4 && c[1] == "connection" && c[2] == "delete") out.push_back(c[3]);
    }
    return out;
  }
  // The 3004 replies, from their debug records, in order.
  std::vector<std::pair<int, std::string>> replies() const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& line : cartest::read_lines(box.home_path("log/log.log"))) {
      if (line.find("\"message_type\":3004") == std::string::npos) continue;
      const std::string text = line.substr(line.find('{'));
      EXPECT_EQ(text.find('\n'), std::string::npos);
      cjson_ptr root(cJSON_Parse(text.c_str()));
      EXPECT_TRUE(root) << text;
      if (!root) continue;
      const cJSON* body = cJSON_GetObjectItem(root.get(), "body");
      EXPECT_STREQ(root->child->string, "body");
      EXPECT_STREQ(body->child->string, "wifi_status");
      EXPECT_STREQ(body->child->next->string, "wifi_ssid");
      out.emplace_back(body->child->valueint, body->child->next->valuestring);
    }
    return out;
  }
};

const std::string c_nets =
    "Home\thomepw\t1\ntolvo\t50813972\t1\nNew\tnewpw\t1\nDead\tdeadpw\t0\nOdd\t!other\t1\n";


}  // namespace wifitest
