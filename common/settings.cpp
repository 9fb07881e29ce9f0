#include "common/settings.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

car_settings read_settings() {
  car_settings s;
  s.home = env_or("CAR_HOME", "/home/orangepi/car/master");
  while (s.home.size() > 1 && s.home.back() == '/') s.home.pop_back();
  s.broker_host = env_or("CAR_BROKER_HOST", "127.0.0.1");
  s.broker_port = std::atoi(env_or("CAR_BROKER_PORT", "1883").c_str());
  if (s.broker_port <= 0 || s.broker_port > 65535) s.broker_port = 1883;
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
  char* end = nullptr;
  std::string scale = env_or("CAR_PAUSE_SCALE", "1");
  s.pause_scale = std::strtod(scale.c_str(), &end);
  if (end == scale.c_str() || !(s.pause_scale >= 0.0)) s.pause_scale = 1.0;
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
