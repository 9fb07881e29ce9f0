// Deployment settings, read once from the environment. An unset or empty
// variable means the default. The broker password is held here and nowhere
// else; it is never logged or printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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
  // CAR_BLACKBOX_BYTES: the black box ring's size in bytes (a K or M suffix
  // for KiB or MiB, at most 1 GiB); 0 turns the recorder off (benchmarks
  // compare with it off).
  size_t blackbox_bytes;
  // CAR_FRESH_WINDOW: the oldest a command may be and still act, in ms
  // (c_fresh_window_min..c_fresh_window_max); CAR_FRESH_REQUIRE=1: drive and
  // pin commands act only with the end-to-end proof (mqtt/mqtt_fresh.h).
  int fresh_window_ms;
  bool fresh_require;
  // Why a freshness setting was not taken as given, for the log (the
  // connection's layer logs it); empty when both were.
  std::string fresh_note;
};

inline constexpr int c_fresh_window_default_ms = 1000;
inline constexpr int c_fresh_window_min_ms = 200;
inline constexpr int c_fresh_window_max_ms = 5000;


// The variables that hold secrets. The programs this process starts never see
// them (common/process_run).
inline constexpr const char* c_secret_settings[] = {"CAR_BROKER_PASSWORD", "CAR_WIFI_PASSWORD"};

// The settings of this process, read from the environment on first use.
const car_settings& car_settings_get();

// Re-reads the environment; for tests that change it between cases.
void car_settings_reload();

// A fixed file of the program's home: car_home_path("Deviceld.txt").
std::string car_home_path(const std::string& name);
