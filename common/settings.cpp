#include "common/settings.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "common/size_text.h"

namespace {

// --- One reading per kind of value. Each takes the variable's text (empty:
// unset) and gives the value, or, for text that is not one, the default's
// value with a line for *notes naming the variable, its text, what it must
// be and the default taken.

}  // namespace

struct setting_reading {
  const setting_row& row;
  std::string text;  // as set; empty when unset or empty
  std::vector<std::string>& notes;
  bool is_set() const { return !text.empty(); }
  // The text a reading works on: the variable's, or the default.
  const std::string& given() const { return is_set() ? text : fallback; }
  std::string fallback;
  void refuse(const std::string& what) const {
    notes.push_back(std::string(row.name) + "=" + text.substr(0, 64) + " is " + what + ": " +
                    (*row.fallback != '\0' ? row.fallback : "unset") + " is used");
  }
};

namespace {

std::optional<long long> whole_number(const std::string& text) {
  if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0) return std::nullopt;
  return n;
}

std::string read_text(const setting_reading& r) { return r.given(); }

// A path: without the slashes at its end (the root stays "/").
std::string read_path(const setting_reading& r) {
  std::string p = r.given();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// A base address: without the slashes at its end.
std::string read_base_url(const setting_reading& r) {
  std::string p = r.given();
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

constexpr const char* c_port_range = "not a port (1 to 65535)";

std::optional<int> port_of(const std::string& text) {
  const std::optional<long long> n = whole_number(text);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

int read_port(const setting_reading& r) {
  if (const std::optional<int> p = port_of(r.given())) return *p;
  r.refuse(c_port_range);
  return *port_of(r.fallback);
}

// A whole number of milliseconds in [min, max].
int read_ms(const setting_reading& r, int min, int max) {
  const std::optional<long long> n = whole_number(r.given());
  if (n && *n >= min && *n <= max) return static_cast<int>(*n);
  r.refuse("not a whole number of ms (" + std::to_string(min) + " to " + std::to_string(max) + ")");
  return static_cast<int>(*whole_number(r.fallback));
}

// 0 or 1.
bool read_flag(const setting_reading& r) {
  const std::string& t = r.given();
  if (t == "0" || t == "1") return t == "1";
  r.refuse("not 0 or 1");
  return r.fallback == "1";
}

// A factor of 0 or more.
double read_scale(const setting_reading& r) {
  char* end = nullptr;
  const double v = std::strtod(r.given().c_str(), &end);
  if (end != r.given().c_str() && *end == '\0' && v >= 0.0 && v < 1e6) return v;
  r.refuse("not a factor of 0 or more");
  return std::strtod(r.fallback.c_str(), nullptr);
}

std::optional<uint64_t> read_seed(const setting_reading& r) {
  if (!r.is_set()) return std::nullopt;
  const std::string& t = r.text;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(t.c_str(), &end, 10);
  if (t[0] >= '0' && t[0] <= '9' && *end == '\0' && errno == 0) return v;
  r.refuse("not a whole number (0 to 18446744073709551615)");
  return std::nullopt;
}

size_t read_size(const setting_reading& r, uint64_t min, uint64_t max, uint64_t fallback) {
  std::string warning;
  const uint64_t n = size_setting(r.row.name, r.text, min, max, true, fallback, &warning);
  if (!warning.empty()) r.notes.push_back(warning);
  return static_cast<size_t>(n);
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "host" or "host:port", comma-separated; an entry with several colons is an
// IPv6 address (its port is the default one). A port that is none is the
// default port, with a note; nothing usable at all is 127.0.0.1.
std::vector<broker_endpoint> endpoints_of(const std::string& list, int default_port, std::vector<std::string>& notes) {
  std::vector<broker_endpoint> out;
  size_t from = 0;
  while (from <= list.size()) {
    const auto comma = std::min(list.find(',', from), list.size());
    const std::string entry = trimmed(list.substr(from, comma - from));
    from = comma + 1;
    if (entry.empty()) continue;
    const auto colon = entry.find(':');
    broker_endpoint e{entry, default_port};
    if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
      e.host = entry.substr(0, colon);
      const std::string port = entry.substr(colon + 1);
      if (const std::optional<int> p = port_of(port)) {
        e.port = *p;
      } else {
        notes.push_back("CAR_BROKER_HOST entry " + entry.substr(0, 64) + ": " + port.substr(0, 16) + " is " +
                        c_port_range + ": " + std::to_string(default_port) + " is used");
      }
    }
    if (!e.host.empty()) out.push_back(std::move(e));
  }
  if (out.empty()) out.push_back({"127.0.0.1", default_port});
  return out;
}

}  // namespace

// Every setting, once: its name, its default as the settings file writes it,
// whether it is a secret, whether the vehicle's settings file lists it (the
// others are for tests and benchmarks), how it is read, and what it is.
const setting_row c_settings[] = {
    {"CAR_HOME", "/var/lib/car-master", false, true, [](car_settings& s, const setting_reading& r) { s.home = read_path(r); },
     "home: ID file, version file, backups, Wi-Fi state, log, black box"},
    {"CAR_BROKER_HOST", "127.0.0.1", false, true,
     [](car_settings& s, const setting_reading& r) { s.broker_host = read_text(r); },
     "MQTT broker, or a comma-separated list of endpoints host or host:port"},
    {"CAR_BROKER_PORT", "1883", false, true,
     [](car_settings& s, const setting_reading& r) { s.broker_port = read_port(r); },
     "MQTT broker port, for every endpoint that names none"},
    {"CAR_BROKER_USER", "car", false, true, [](car_settings& s, const setting_reading& r) { s.broker_user = read_text(r); },
     "broker user name"},
    {"CAR_BROKER_PASSWORD", "brolt", true, true,
     [](car_settings& s, const setting_reading& r) { s.broker_password = read_text(r); }, "broker password"},
    {"CAR_BROKER_CAFILE", "", false, true,
     [](car_settings& s, const setting_reading& r) { s.broker_cafile = read_text(r); },
     "PEM authorities for the broker; set: TLS"},
    {"CAR_BROKER_CERTFILE", "", false, true,
     [](car_settings& s, const setting_reading& r) { s.broker_certfile = read_text(r); }, "the vehicle's certificate"},
    {"CAR_BROKER_KEYFILE", "", false, true,
     [](car_settings& s, const setting_reading& r) { s.broker_keyfile = read_text(r); }, "the vehicle's key"},
    {"CAR_SETTINGS_URL", "http://127.0.0.1/api/v1/device/config", false, true,
     [](car_settings& s, const setting_reading& r) { s.settings_url = read_text(r); }, "URL of the settings request"},
    {"CAR_SETTINGS_CAFILE", "", false, true,
     [](car_settings& s, const setting_reading& r) { s.settings_cafile = read_text(r); },
     "PEM authorities for an https settings URL and the update host"},
    {"CAR_VIDEO_URL", "https://127.0.0.1/video?dev=", false, true,
     [](car_settings& s, const setting_reading& r) { s.video_url = read_text(r); }, "camera page base address"},
    {"CAR_WIFI_SSID", "tolvo", false, true, [](car_settings& s, const setting_reading& r) { s.wifi_ssid = read_text(r); },
     "default Wi-Fi network"},
    {"CAR_WIFI_PASSWORD", "50813972", true, true,
     [](car_settings& s, const setting_reading& r) { s.wifi_password = read_text(r); }, "its password"},
    {"CAR_INTERNET_HOST", "www.baidu.com", false, true,
     [](car_settings& s, const setting_reading& r) { s.internet_host = read_text(r); }, "host pinged by the internet test"},
    {"CAR_NM_DIR", "/etc/NetworkManager/system-connections", false, true,
     [](car_settings& s, const setting_reading& r) { s.nm_dir = read_path(r); }, "NetworkManager connection files"},
    {"CAR_THERMAL_FILE", "/sys/class/thermal/thermal_zone0/temp", false, true,
     [](car_settings& s, const setting_reading& r) { s.thermal_file = read_text(r); }, "CPU temperature file"},
    {"CAR_UPDATE_URL", "", false, true, [](car_settings& s, const setting_reading& r) { s.update_url = read_base_url(r); },
     "HTTPS base address of the fleet's packages"},
    {"CAR_UPDATE_KEY", "", false, true, [](car_settings& s, const setting_reading& r) { s.update_key = read_text(r); },
     "Ed25519 public key of the packages' signatures"},
    {"CAR_UPDATE_DIR", "/var/lib/car-master/update", false, true,
     [](car_settings& s, const setting_reading& r) { s.update_dir = read_path(r); }, "the update's cache"},
    {"CAR_FRESH_WINDOW", "1000", false, true,
     [](car_settings& s, const setting_reading& r) {
       s.fresh_window_ms = read_ms(r, c_fresh_window_min_ms, c_fresh_window_max_ms);
     },
     "the oldest a command may be proved and still act, ms"},
    {"CAR_FRESH_REQUIRE", "0", false, true,
     [](car_settings& s, const setting_reading& r) { s.fresh_require = read_flag(r); },
     "1: drive and pin commands need the end-to-end proof"},
    {"CAR_BLACKBOX_BYTES", "8M", false, false,
     [](car_settings& s, const setting_reading& r) {
       s.blackbox_bytes = read_size(r, blackbox::c_min_bytes, blackbox::c_max_bytes, blackbox::c_default_bytes);
     },
     "size of the black box ring; 0 turns it off"},
    {"CAR_PAUSE_SCALE", "1", false, false,
     [](car_settings& s, const setting_reading& r) { s.pause_scale = read_scale(r); },
     "tests: factor on every pause of a second or more"},
    {"CAR_BACKOFF_SEED", "", false, false,
     [](car_settings& s, const setting_reading& r) { s.backoff_seed = read_seed(r); },
     "tests: the seed of the reconnect pauses"},
    {"CAR_BACKOFF_JITTER", "1", false, false,
     [](car_settings& s, const setting_reading& r) { s.backoff_jitter = read_flag(r); },
     "benchmarks: 0 makes every reconnect pause the top of its range"},
};

std::span<const setting_row> car_setting_rows() { return c_settings; }

bool setting_is_secret(std::string_view name) {
  return std::any_of(std::begin(c_settings), std::end(c_settings),
                     [&](const setting_row& r) { return r.secret && name == r.name; });
}

namespace {

car_settings read_settings() {
  car_settings s;
  for (const setting_row& row : c_settings) {
    const char* v = std::getenv(row.name);
    const setting_reading r{row, v != nullptr ? v : "", s.notes, row.fallback};
    row.read(s, r);
  }
  // After every row: an endpoint that names no port takes CAR_BROKER_PORT.
  s.broker_endpoints = endpoints_of(s.broker_host, s.broker_port, s.notes);
  // Read before the log is open: standard error reaches the journal (the
  // application logs them again once its log is up).
  for (const std::string& note : s.notes) std::fprintf(stderr, "%s\n", note.c_str());
  return s;
}

std::mutex s_settings_mutex;
car_settings* s_settings = nullptr;
// Superseded records stay alive (and reachable): another thread may still
// hold a reference to one.
auto& s_retired = *new std::vector<std::unique_ptr<car_settings>>;

}  // namespace

const car_settings& car_settings_get() {
  std::lock_guard lock(s_settings_mutex);
  if (s_settings == nullptr) s_settings = new car_settings(read_settings());
  return *s_settings;
}

void car_settings_reload() {
  std::lock_guard lock(s_settings_mutex);
  if (s_settings != nullptr) s_retired.emplace_back(s_settings);
  s_settings = new car_settings(read_settings());
}

std::string car_home_path(const std::string& name) { return car_settings_get().home + "/" + name; }
