// Pauses, the wall clock and the deployment settings: their defaults, the
// pause scale and the settings file shipped for the vehicle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>

#include "common/delay.h"
#include "common/settings.h"
#include "tests/support/sandbox.h"

using cartest::sandbox;

namespace {
// Milliseconds the call takes.
template <class F>
double took_ms(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// "At once", with room for a busy machine or the emulator keeping the thread
// off the processor: still far below a pause taken by mistake (a scale of 0
// not applied to the row below would make 5 s of it).
constexpr double c_at_once_ms = 100.0;
}  // namespace

TEST(Pauses, ZeroReturnsAtOnceAndTicksAreNeverScaled) {
  sandbox box;  // pause scale 0.01
  EXPECT_LT(took_ms([] { delay_ms(0); }), c_at_once_ms);
  EXPECT_LT(took_ms([] { delay_us(0); }), c_at_once_ms);
  EXPECT_LT(took_ms([] { delay_s(0); }), c_at_once_ms);
  EXPECT_GE(took_ms([] { delay_ms(100); }), 99.0);
  EXPECT_GE(took_ms([] { delay_us(50000); }), 49.0);
}

TEST(Pauses, SecondsAreScaledByThePauseScale) {
  sandbox box;
  struct row {
    const char* scale;
    int seconds;
    double min_ms, max_ms;
  };
  for (const row r : {row{"0.01", 10, 99, 1000}, row{"0.25", 2, 499, 1500}, row{"0", 5, 0, c_at_once_ms}}) {
    setenv("CAR_PAUSE_SCALE", r.scale, 1);
    car_settings_reload();
    const double ms = took_ms([&] { delay_s(r.seconds); });
    EXPECT_GE(ms, r.min_ms) << r.scale;
    EXPECT_LT(ms, r.max_ms) << r.scale;
  }
}

// 1000 ms is 1000000000 ns, one more than a timespec's nanoseconds field may hold, so the whole
// second has to be carried into the seconds field. No sandbox is needed, since the scale does not
// touch milliseconds.
TEST(Pauses, AWholeSecondOfMillisecondsIsStillAPause) {
  // The nanoseconds field alone cannot hold it; the pause must not end at once.
  EXPECT_GE(took_ms([] { delay_ms(1000); }), 990.0);
}

TEST(Clock, MillisecondsSinceTheEpoch) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const int64_t ours = get_current_time_millis();
  // One second of slack covers the time between the two readings, while a result in seconds or
  // microseconds would miss by orders of magnitude.
  EXPECT_NEAR(static_cast<double>(ours), static_cast<double>(now), 1000.0);
}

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
