#include "common/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

// A port of a listed endpoint: 1..65535 and nothing else, or the fallback.
int port_or(const std::string& text, int fallback) {
  char* end = nullptr;
  const long port = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || port <= 0 || port > 65535) return fallback;
  return static_cast<int>(port);
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "host" or "host:port"; an entry with several colons is an IPv6 address
// (its port is the default one).
broker_endpoint endpoint_of(const std::string& entry, int default_port) {
  const auto colon = entry.find(':');
  if (colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos) return {entry, default_port};
  return {entry.substr(0, colon), port_or(entry.substr(colon + 1), default_port)};
}

std::vector<broker_endpoint> endpoints_of(const std::string& list, int default_port) {
  std::vector<broker_endpoint> out;
  size_t from = 0;
  while (from <= list.size()) {
    const auto comma = std::min(list.find(',', from), list.size());
    const std::string entry = trimmed(list.substr(from, comma - from));
    from = comma + 1;
    if (entry.empty()) continue;
    broker_endpoint e = endpoint_of(entry, default_port);
    if (!e.host.empty()) out.push_back(std::move(e));
  }
  if (out.empty()) out.push_back({"127.0.0.1", default_port});
  return out;
}

void read_fresh(car_settings& s) {
  s.fresh_window_ms = c_fresh_window_default_ms;
  const std::string window = env_or("CAR_FRESH_WINDOW", "");
  if (!window.empty()) {
    char* end = nullptr;
    errno = 0;
    const long ms = std::strtol(window.c_str(), &end, 10);
    if (end != window.c_str() && *end == '\0' && errno == 0 && ms >= c_fresh_window_min_ms &&
        ms <= c_fresh_window_max_ms) {
      s.fresh_window_ms = static_cast<int>(ms);
    } else {
      s.fresh_note = "CAR_FRESH_WINDOW=" + window.substr(0, 64) + " is no whole number of ms in " +
                     std::to_string(c_fresh_window_min_ms) + ".." + std::to_string(c_fresh_window_max_ms) + ": using " +
                     std::to_string(c_fresh_window_default_ms);
    }
  }
  const std::string require = env_or("CAR_FRESH_REQUIRE", "0");
  s.fresh_require = require == "1";
  if (require != "0" && require != "1") {
    if (!s.fresh_note.empty()) s.fresh_note += "; ";
    s.fresh_note += "CAR_FRESH_REQUIRE=" + require.substr(0, 64) + " is neither 0 nor 1: using 0";
  }
}

car_settings read_settings() {
  car_settings s;
  s.home = env_or("CAR_HOME", "/var/lib/car-master");
  while (s.home.size() > 1 && s.home.back() == '/') s.home.pop_back();
  s.broker_host = env_or("CAR_BROKER_HOST", "127.0.0.1");
  s.broker_port = std::atoi(env_or("CAR_BROKER_PORT", "1883").c_str());
  if (s.broker_port <= 0 || s.broker_port > 65535) s.broker_port = 1883;
  s.broker_endpoints = endpoints_of(s.broker_host, s.broker_port);
  s.broker_user = env_or("CAR_BROKER_USER", "car");
  s.broker_password = env_or("CAR_BROKER_PASSWORD", "brolt");
  s.broker_cafile = env_or("CAR_BROKER_CAFILE", "");
  s.broker_certfile = env_or("CAR_BROKER_CERTFILE", "");
  s.broker_keyfile = env_or("CAR_BROKER_KEYFILE", "");
  s.settings_url = env_or("CAR_SETTINGS_URL", "http://127.0.0.1/api/v1/device/config");
  s.settings_cafile = env_or("CAR_SETTINGS_CAFILE", "");
  s.video_url = env_or("CAR_VIDEO_URL", "https://127.0.0.1/video?dev=");
  s.wifi_ssid = env_or("CAR_WIFI_SSID", "tolvo");
  s.wifi_password = env_or("CAR_WIFI_PASSWORD", "50813972");
  s.internet_host = env_or("CAR_INTERNET_HOST", "www.baidu.com");
  s.nm_dir = env_or("CAR_NM_DIR", "/etc/NetworkManager/system-connections");
  s.thermal_file = env_or("CAR_THERMAL_FILE", "/sys/class/thermal/thermal_zone0/temp");
  s.update_url = env_or("CAR_UPDATE_URL", "");
  while (!s.update_url.empty() && s.update_url.back() == '/') s.update_url.pop_back();
  s.update_key = env_or("CAR_UPDATE_KEY", "");
  s.update_dir = env_or("CAR_UPDATE_DIR", "/var/lib/car-master/update");
  while (s.update_dir.size() > 1 && s.update_dir.back() == '/') s.update_dir.pop_back();
  char* end = nullptr;
  std::string scale = env_or("CAR_PAUSE_SCALE", "1");
  s.pause_scale = std::strtod(scale.c_str(), &end);
  if (end == scale.c_str() || !(s.pause_scale >= 0.0)) s.pause_scale = 1.0;
  const std::string seed = env_or("CAR_BACKOFF_SEED", "");
  errno = 0;
  const unsigned long long seed_value = std::strtoull(seed.c_str(), &end, 10);
  if (!seed.empty() && *end == '\0' && errno == 0 && seed.front() != '-') s.backoff_seed = seed_value;
  s.backoff_jitter = env_or("CAR_BACKOFF_JITTER", "1") != "0";
  // A count of bytes, with an optional K or M (KiB, MiB); 0 turns the black
  // box off. Anything unreadable keeps the default.
  const std::string box = env_or("CAR_BLACKBOX_BYTES", "");
  s.blackbox_bytes = blackbox::c_default_bytes;
  if (!box.empty() && box.front() != '-') {
    errno = 0;
    unsigned long long n = std::strtoull(box.c_str(), &end, 10);
    if (end != box.c_str() && errno == 0) {
      if (*end == 'K' || *end == 'k') n <<= 10, ++end;
      else if (*end == 'M' || *end == 'm') n <<= 20, ++end;
      if (*end == '\0' && n <= (1ULL << 30)) s.blackbox_bytes = static_cast<size_t>(n);
    }
  }
  read_fresh(s);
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
