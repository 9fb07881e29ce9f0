// Deployment settings, read once from the environment. An unset or empty
// variable means the default. The broker password is held here and nowhere
// else; it is never logged or printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blackbox/blackbox.h"

// One broker the vehicle may connect to: a node of a clustered broker, or the
// only broker.
struct broker_endpoint {
  std::string host;  // IPv4 address or host name
  int port;          // 1..65535
};

struct car_settings {
  std::string home;             // CAR_HOME: every fixed file lives under it
  std::string broker_host;      // CAR_BROKER_HOST as given
  int broker_port;              // CAR_BROKER_PORT, the port of an endpoint that names none
  // CAR_BROKER_HOST read as a comma-separated list of "host" or "host:port",
  // in the order given; never empty (127.0.0.1 when nothing usable). The
  // connection moves to the next one after a failed or lost connection.
  std::vector<broker_endpoint> broker_endpoints;
  std::string broker_user;      // CAR_BROKER_USER
  std::string broker_password;  // CAR_BROKER_PASSWORD (secret)
  // TLS to the broker: a CA file set means TLS with the broker's certificate
  // and host name verified; empty means plain TCP. The client certificate and
  // key are for brokers that require one; the key is a secret.
  std::string broker_cafile;    // CAR_BROKER_CAFILE, PEM authorities for the broker
  std::string broker_certfile;  // CAR_BROKER_CERTFILE, the vehicle's certificate
  std::string broker_keyfile;   // CAR_BROKER_KEYFILE, its key (mode 0600)
  std::string settings_url;     // CAR_SETTINGS_URL, full URL of the settings request
  std::string settings_cafile;  // CAR_SETTINGS_CAFILE, authorities for https; empty: the system's
  std::string video_url;        // CAR_VIDEO_URL, page base address ending in "?dev="
  std::string wifi_ssid;        // CAR_WIFI_SSID, default network
  std::string wifi_password;    // CAR_WIFI_PASSWORD (secret)
  std::string internet_host;    // CAR_INTERNET_HOST, pinged by the internet test
  std::string nm_dir;           // CAR_NM_DIR, NetworkManager connection files
  std::string thermal_file;     // CAR_THERMAL_FILE, CPU temperature in millidegrees
  double pause_scale;           // CAR_PAUSE_SCALE, applied to pauses of 1 s and more
  // Fleet updates: both set, or updates are off. The base address is https
  // only and verified as the settings server is (settings_cafile); the key
  // is the public half that every package's signature must verify with.
  std::string update_url;       // CAR_UPDATE_URL, base address of the packages
  std::string update_key;       // CAR_UPDATE_KEY, PEM public key file (Ed25519)
  std::string update_dir;       // CAR_UPDATE_DIR, the package cache and the update's state (root only)
  // CAR_BACKOFF_SEED, tests only: the seed of the reconnect pauses' random
  // draws. Unset: seeded anew by every process.
  std::optional<uint64_t> backoff_seed;
  // CAR_BACKOFF_JITTER=0, benchmarks only: every reconnect pause is the top
  // of its range, the same for every vehicle (for comparison).
  bool backoff_jitter;
  // CAR_BLACKBOX_BYTES: the black box ring's size (common/size_text: bytes,
  // K, M or G), 64 KiB to 1 GiB; 0 turns the recorder off (benchmarks
  // compare with it off). Anything else: the default, with a warning.
  size_t blackbox_bytes;
  // CAR_FRESH_WINDOW: the oldest a command may be and still act, in ms
  // (c_fresh_window_min..c_fresh_window_max); CAR_FRESH_REQUIRE=1: drive and
  // pin commands act only with the end-to-end proof (mqtt/mqtt_fresh.h).
  int fresh_window_ms;
  bool fresh_require;
  // Each value that was not taken as given: the variable, its text, what it
  // must be and the default used. Printed to standard error when read, and
  // logged once the log is up.
  std::vector<std::string> notes;
};

inline constexpr int c_fresh_window_default_ms = 1000;
inline constexpr int c_fresh_window_min_ms = 200;
inline constexpr int c_fresh_window_max_ms = 5000;

// Every setting is declared once, here: its field above, its row below (the
// code reads it from the row), and its text (a row of the README's table
// and, for the vehicle's, a line of deploy/car-master.default; the tests hold
// both to the rows).
struct setting_row;

// One variable being read: its row, its text as set (empty when unset or
// empty), where a refusal is noted, and the default's text.
struct setting_reading {
  const setting_row& row;
  std::string text;
  std::vector<std::string>& notes;
  std::string fallback;
  bool is_set() const { return !text.empty(); }
  // The text a reading works on: the variable's, or the default.
  const std::string& given() const { return is_set() ? text : fallback; }
  // Notes the variable, its text, what it must be and the default taken.
  void refuse(const std::string& what) const;
};

// One reading per kind of value: the value of the variable's text, or, for
// text that is not one, the default's value with a note.
namespace read_as {
std::string text(const setting_reading& r);
std::string path(const setting_reading& r);      // without the slashes at its end (the root stays "/")
std::string base_url(const setting_reading& r);  // without the slashes at its end
int port(const setting_reading& r);              // 1 to 65535
int ms(const setting_reading& r, int min, int max);  // a whole number of ms in [min, max]
bool flag(const setting_reading& r);                 // 0 or 1
double scale(const setting_reading& r);              // a factor of 0 or more
std::optional<uint64_t> seed(const setting_reading& r);  // unset: none
// Bytes, K, M or G (common/size_text) in [min, max].
size_t size(const setting_reading& r, uint64_t min, uint64_t max, uint64_t fallback);
}  // namespace read_as

struct setting_row {
  const char* name;
  const char* fallback;  // the default, as the settings file writes it; "" for unset
  bool secret;           // the programs this process starts never see it
  bool shipped;          // listed in the vehicle's settings file (the others: tests, benchmarks)
  void (*read)(car_settings& s, const setting_reading& r);
  const char* text;
};

// Every setting: its name, its default as the settings file writes it,
// whether it is a secret, whether the vehicle's settings file lists it (the
// others are for tests and benchmarks), how it is read, and what it is.
inline constexpr setting_row c_setting_rows[] = {
    {"CAR_HOME", "/var/lib/car-master", false, true, [](car_settings& s, const setting_reading& r) { s.home = read_as::path(r); },
     "home: ID file, version file, backups, Wi-Fi state, log, black box"},
    {"CAR_BROKER_HOST", "127.0.0.1", false, true,
     [](car_settings& s, const setting_reading& r) { s.broker_host = read_as::text(r); },
     "MQTT broker, or a comma-separated list of endpoints host or host:port"},
    {"CAR_BROKER_PORT", "1883", false, true,
     [](car_settings& s, const setting_reading& r) { s.broker_port = read_as::port(r); },
     "MQTT broker port, for every endpoint that names none"},
    {"CAR_BROKER_USER", "car", false, true, [](car_settings& s, const setting_reading& r) { s.broker_user = read_as::text(r); },
     "broker user name"},
    {"CAR_BROKER_PASSWORD", "brolt", true, true,
     [](car_settings& s, const setting_reading& r) { s.broker_password = read_as::text(r); }, "broker password"},
    {"CAR_BROKER_CAFILE", "", false, true,
     [](car_settings& s, const setting_reading& r) { s.broker_cafile = read_as::text(r); },
     "PEM authorities for the broker; set: TLS"},
    {"CAR_BROKER_CERTFILE", "", false, true,
     [](car_settings& s, const setting_reading& r) { s.broker_certfile = read_as::text(r); }, "the vehicle's certificate"},
    {"CAR_BROKER_KEYFILE", "", false, true,
     [](car_settings& s, const setting_reading& r) { s.broker_keyfile = read_as::text(r); }, "the vehicle's key"},
    {"CAR_SETTINGS_URL", "http://127.0.0.1/api/v1/device/config", false, true,
     [](car_settings& s, const setting_reading& r) { s.settings_url = read_as::text(r); }, "URL of the settings request"},
    {"CAR_SETTINGS_CAFILE", "", false, true,
     [](car_settings& s, const setting_reading& r) { s.settings_cafile = read_as::text(r); },
     "PEM authorities for an https settings URL and the update host"},
    {"CAR_VIDEO_URL", "https://127.0.0.1/video?dev=", false, true,
     [](car_settings& s, const setting_reading& r) { s.video_url = read_as::text(r); }, "camera page base address"},
    {"CAR_WIFI_SSID", "tolvo", false, true, [](car_settings& s, const setting_reading& r) { s.wifi_ssid = read_as::text(r); },
     "default Wi-Fi network"},
    {"CAR_WIFI_PASSWORD", "50813972", true, true,
     [](car_settings& s, const setting_reading& r) { s.wifi_password = read_as::text(r); }, "its password"},
    {"CAR_INTERNET_HOST", "www.baidu.com", false, true,
     [](car_settings& s, const setting_reading& r) { s.internet_host = read_as::text(r); }, "host pinged by the internet test"},
    {"CAR_NM_DIR", "/etc/NetworkManager/system-connections", false, true,
     [](car_settings& s, const setting_reading& r) { s.nm_dir = read_as::path(r); }, "NetworkManager connection files"},
    {"CAR_THERMAL_FILE", "/sys/class/thermal/thermal_zone0/temp", false, true,
     [](car_settings& s, const setting_reading& r) { s.thermal_file = read_as::text(r); }, "CPU temperature file"},
    {"CAR_UPDATE_URL", "", false, true, [](car_settings& s, const setting_reading& r) { s.update_url = read_as::base_url(r); },
     "HTTPS base address of the fleet's packages"},
    {"CAR_UPDATE_KEY", "", false, true, [](car_settings& s, const setting_reading& r) { s.update_key = read_as::text(r); },
     "Ed25519 public key of the packages' signatures"},
    {"CAR_UPDATE_DIR", "/var/lib/car-master/update", false, true,
     [](car_settings& s, const setting_reading& r) { s.update_dir = read_as::path(r); }, "the update's cache"},
    {"CAR_FRESH_WINDOW", "1000", false, true,
     [](car_settings& s, const setting_reading& r) {
       s.fresh_window_ms = read_as::ms(r, c_fresh_window_min_ms, c_fresh_window_max_ms);
     },
     "the oldest a command may be proved and still act, ms"},
    {"CAR_FRESH_REQUIRE", "0", false, true,
     [](car_settings& s, const setting_reading& r) { s.fresh_require = read_as::flag(r); },
     "1: drive and pin commands need the end-to-end proof"},
    {"CAR_BLACKBOX_BYTES", "8M", false, false,
     [](car_settings& s, const setting_reading& r) {
       s.blackbox_bytes = read_as::size(r, blackbox::c_min_bytes, blackbox::c_max_bytes, blackbox::c_default_bytes);
     },
     "size of the black box ring; 0 turns it off"},
    {"CAR_PAUSE_SCALE", "1", false, false,
     [](car_settings& s, const setting_reading& r) { s.pause_scale = read_as::scale(r); },
     "tests: factor on every pause of a second or more"},
    {"CAR_BACKOFF_SEED", "", false, false,
     [](car_settings& s, const setting_reading& r) { s.backoff_seed = read_as::seed(r); },
     "tests: the seed of the reconnect pauses"},
    {"CAR_BACKOFF_JITTER", "1", false, false,
     [](car_settings& s, const setting_reading& r) { s.backoff_jitter = read_as::flag(r); },
     "benchmarks: 0 makes every reconnect pause the top of its range"},
};

bool setting_is_secret(std::string_view name);

// The settings of this process, read from the environment on first use.
const car_settings& car_settings_get();

// Re-reads the environment; for tests that change it between cases.
void car_settings_reload();

// A fixed file of the program's home: car_home_path("Deviceld.txt").
std::string car_home_path(const std::string& name);
