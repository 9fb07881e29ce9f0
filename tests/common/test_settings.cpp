// The settings: each declared once, in one table, read by one parser per kind
// of value; every value that is not taken as given says so, with the value
// and the default used; the vehicle's settings file and the README's table
// list what the table holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/settings.h"
#include "tests/support/sandbox.h"

namespace {

using cartest::sandbox;

TEST(Settings, UnsetEmptyOrUnusableValuesMeanTheDefault) {
  sandbox box;
  struct row {
    const char* scale;
    double want;
  };
  for (const row r : {row{"0.01", 0.01}, row{"", 1.0}, row{"abc", 1.0}, row{"-2", 1.0}, row{"nan", 1.0}, row{"3", 3.0}}) {
    setenv("CAR_PAUSE_SCALE", r.scale, 1);
    car_settings_reload();
    EXPECT_DOUBLE_EQ(car_settings_get().pause_scale, r.want) << '"' << r.scale << '"';
  }
  setenv("CAR_HOME", (box.home() + "//").c_str(), 1);
  setenv("CAR_BROKER_PORT", "70000", 1);
  car_settings_reload();
  EXPECT_EQ(car_home_path("Deviceld.txt"), box.home() + "/Deviceld.txt");
  EXPECT_EQ(car_settings_get().broker_port, 1883);
  setenv("CAR_HOME", "", 1);
  car_settings_reload();
  EXPECT_EQ(car_settings_get().home, "/var/lib/car-master");
}

// The vehicle's settings file (deploy/car-master.default, installed as
// /etc/default/car-master) lists every setting commented with its default;
// the defaults shown must be the ones the program takes when nothing is set.
TEST(Settings, ShippedSettingsFileShowsTheProgramsOwnDefaults) {
  sandbox box;
  const std::vector<std::pair<const char*, std::function<std::string(const car_settings&)>>> fields = {
      {"CAR_HOME", [](const car_settings& s) { return s.home; }},
      {"CAR_BROKER_HOST", [](const car_settings& s) { return s.broker_host; }},
      {"CAR_BROKER_PORT", [](const car_settings& s) { return std::to_string(s.broker_port); }},
      {"CAR_BROKER_USER", [](const car_settings& s) { return s.broker_user; }},
      {"CAR_BROKER_PASSWORD", [](const car_settings& s) { return s.broker_password; }},
      {"CAR_BROKER_CAFILE", [](const car_settings& s) { return s.broker_cafile; }},
      {"CAR_BROKER_CERTFILE", [](const car_settings& s) { return s.broker_certfile; }},
      {"CAR_BROKER_KEYFILE", [](const car_settings& s) { return s.broker_keyfile; }},
      {"CAR_SETTINGS_CAFILE", [](const car_settings& s) { return s.settings_cafile; }},
      {"CAR_SETTINGS_URL", [](const car_settings& s) { return s.settings_url; }},
      {"CAR_VIDEO_URL", [](const car_settings& s) { return s.video_url; }},
      {"CAR_WIFI_SSID", [](const car_settings& s) { return s.wifi_ssid; }},
      {"CAR_WIFI_PASSWORD", [](const car_settings& s) { return s.wifi_password; }},
      {"CAR_INTERNET_HOST", [](const car_settings& s) { return s.internet_host; }},
      {"CAR_NM_DIR", [](const car_settings& s) { return s.nm_dir; }},
      {"CAR_THERMAL_FILE", [](const car_settings& s) { return s.thermal_file; }},
      {"CAR_UPDATE_URL", [](const car_settings& s) { return s.update_url; }},
      {"CAR_UPDATE_KEY", [](const car_settings& s) { return s.update_key; }},
      {"CAR_UPDATE_DIR", [](const car_settings& s) { return s.update_dir; }},
      {"CAR_FRESH_WINDOW", [](const car_settings& s) { return std::to_string(s.fresh_window_ms); }},
      {"CAR_FRESH_REQUIRE", [](const car_settings& s) { return std::string(s.fresh_require ? "1" : "0"); }},
  };
  std::map<std::string, std::string> shown;
  for (const std::string& line : cartest::read_lines(std::string(CAR_SOURCE_DIR) + "/deploy/car-master.default")) {
    EXPECT_TRUE(line.empty() || line[0] == '#') << "the shipped file sets nothing: " << line;
    const auto eq = line.find('=');
    if (line.rfind("#CAR_", 0) == 0 && eq != std::string::npos) shown[line.substr(1, eq - 1)] = line.substr(eq + 1);
  }
  for (const auto& [name, _] : fields) unsetenv(name);
  car_settings_reload();
  for (const auto& [name, field] : fields) {
    ASSERT_EQ(shown.count(name), 1u) << name << " is missing from the settings file";
    EXPECT_EQ(shown[name], field(car_settings_get())) << name;
    shown.erase(name);
  }
  // The pause scale is for tests; a vehicle never sets it.
  EXPECT_TRUE(shown.empty()) << shown.begin()->first << " is not a setting";
}

// The vehicle's settings file lists every setting the table ships, commented
// with its default, and nothing else; the README's table has a row for every
// setting with that default.
TEST(Settings, TheSettingsFileAndTheReadmeListTheTablesSettingsAndDefaults) {
  std::map<std::string, std::string> shown;
  for (const std::string& line : cartest::read_lines(std::string(CAR_SOURCE_DIR) + "/deploy/car-master.default")) {
    const auto eq = line.find('=');
    if (line.rfind("#CAR_", 0) == 0 && eq != std::string::npos) shown[line.substr(1, eq - 1)] = line.substr(eq + 1);
  }
  std::map<std::string, std::string> readme;  // name: the default column
  for (const std::string& line : cartest::read_lines(std::string(CAR_SOURCE_DIR) + "/README.md")) {
    if (line.rfind("| `CAR_", 0) != 0) continue;
    // The first cell names one setting or a pair ("`A` / `B`").
    const std::string first = line.substr(2, line.find('|', 2) - 2);
    for (size_t at = first.find('`'); at != std::string::npos; at = first.find('`', first.find('`', at + 1) + 1)) {
      const size_t end = first.find('`', at + 1);
      readme[first.substr(at + 1, end - at - 1)] = line.substr(line.rfind('|', line.size() - 2) + 1);
    }
  }
  for (const setting_row& row : c_setting_rows) {
    SCOPED_TRACE(row.name);
    if (row.shipped) {
      ASSERT_EQ(shown.count(row.name), 1u) << "missing from the settings file";
      EXPECT_EQ(shown[row.name], row.fallback);
    } else {
      EXPECT_EQ(shown.count(row.name), 0u) << "a test's or benchmark's setting in the vehicle's file";
    }
    shown.erase(row.name);
    ASSERT_EQ(readme.count(row.name), 1u) << "missing from the README's table";
    if (*row.fallback != '\0') {
      EXPECT_NE(readme[row.name].find(std::string("`") + row.fallback + "`"), std::string::npos) << readme[row.name];
    }
    readme.erase(row.name);
  }
  EXPECT_TRUE(shown.empty()) << shown.begin()->first << " is in the settings file but no setting";
  // The README's table of settings; the simulated board's own two are
  // read by the board, below the settings.
  readme.erase("CAR_GPIO_TRACE");
  readme.erase("CAR_SIM_SENSORS");
  EXPECT_TRUE(readme.empty()) << readme.begin()->first << " is in the README but no setting";
}

struct refusal_row {
  const char* name;
  const char* value;
  const char* note;  // "" when the value is taken
};

// One parser per kind, one wording: what was set, what it must be, the
// default taken. A port is read the same way alone and in an endpoint.
const refusal_row c_refusals[] = {
    {"CAR_BROKER_PORT", "2000", ""},
    {"CAR_BROKER_PORT", "2000x", "CAR_BROKER_PORT=2000x is not a port (1 to 65535): 1883 is used"},
    {"CAR_BROKER_PORT", "70000", "CAR_BROKER_PORT=70000 is not a port (1 to 65535): 1883 is used"},
    {"CAR_BROKER_HOST", "a:2000", ""},
    {"CAR_BROKER_HOST", "a:2000x", "CAR_BROKER_HOST entry a:2000x: 2000x is not a port (1 to 65535): 1883 is used"},
    {"CAR_FRESH_WINDOW", "1s", "CAR_FRESH_WINDOW=1s is not a whole number of ms (200 to 5000): 1000 is used"},
    {"CAR_FRESH_REQUIRE", "yes", "CAR_FRESH_REQUIRE=yes is not 0 or 1: 0 is used"},
    {"CAR_BACKOFF_JITTER", "2", "CAR_BACKOFF_JITTER=2 is not 0 or 1: 1 is used"},
    {"CAR_BACKOFF_SEED", "-5", "CAR_BACKOFF_SEED=-5 is not a whole number (0 to 18446744073709551615): unset is used"},
    {"CAR_PAUSE_SCALE", "fast", "CAR_PAUSE_SCALE=fast is not a factor of 0 or more: 1 is used"},
    {"CAR_BLACKBOX_BYTES", "1.5M", "CAR_BLACKBOX_BYTES=1.5M is not a size (64K to 1G, or 0 for off): 8M is used"},
};

class SettingRefusal : public ::testing::TestWithParam<refusal_row> {};
INSTANTIATE_TEST_SUITE_P(Table, SettingRefusal, ::testing::ValuesIn(c_refusals));

TEST_P(SettingRefusal, SaysWhatWasSetAndTheDefaultUsed) {
  const refusal_row& r = GetParam();
  sandbox box;
  setenv(r.name, r.value, 1);
  testing::internal::CaptureStderr();
  car_settings_reload();
  const std::string said = testing::internal::GetCapturedStderr();
  const car_settings& s = car_settings_get();
  if (*r.note == '\0') {
    EXPECT_TRUE(s.notes.empty()) << s.notes.front();
    EXPECT_EQ(said, "");
  } else {
    EXPECT_EQ(s.notes, std::vector<std::string>{r.note});
    EXPECT_EQ(said, std::string(r.note) + "\n");
  }
  if (std::string(r.name) == "CAR_BROKER_PORT") {
    EXPECT_EQ(s.broker_port, *r.note ? 1883 : 2000);
  }
  if (std::string(r.name) == "CAR_BROKER_HOST") {
    EXPECT_EQ(s.broker_endpoints.at(0).port, *r.note ? 1883 : 2000);
  }
  unsetenv(r.name);
}

TEST(Settings, TheSecretsAreTheTwoPasswords) {
  std::set<std::string> secrets;
  for (const setting_row& row : c_setting_rows) {
    if (row.secret) secrets.insert(row.name);
  }
  EXPECT_EQ(secrets, (std::set<std::string>{"CAR_BROKER_PASSWORD", "CAR_WIFI_PASSWORD"}));
  EXPECT_TRUE(setting_is_secret("CAR_WIFI_PASSWORD"));
  EXPECT_FALSE(setting_is_secret("CAR_WIFI_SSID"));
}

}  // namespace
