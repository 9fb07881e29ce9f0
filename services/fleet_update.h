// Fleet updates: the version the settings server names for this vehicle
// ("force_version") is fetched as a signed package, installed only while the
// vehicle stands, and kept only if it comes up healthy.
//
// Off unless CAR_UPDATE_URL and CAR_UPDATE_KEY are both set. Then, when the
// asked version is not the running one (version.conf's first line, trimmed)
// and not recorded as failed here:
//
//   1. fetch and verify the running version's own package for the rollback
//      (unless the cache holds it verified already): without it, refused;
//   2. fetch <base>/car-master_<v>_<arch>.deb and its .deb.sig, verify the
//      Ed25519 signature with the key, then the package's Package, Version
//      and Architecture (dpkg-deb -f); anything wrong: the file deleted,
//      nothing installed, one reason;
//   3. wait until no drive or pin command has come for c_update_quiet and
//      the watchdog holds the vehicle stopped; a command meanwhile starts
//      the minute again;
//   4. hand over: write the pending file and start car-master-update.service
//      (systemctl start --no-block), which runs "car_master --update-install"
//      outside this service, so the package's restart of the service does not
//      cut the install off;
//   5. the installer installs the new package and waits c_update_health_window
//      for the new version's "healthy" mark (connected, first heartbeat sent);
//      if it does not come, or the new version has started
//      c_update_trial_starts_max times without it, it records the version as
//      failed and reinstalls the previous package, whose controller reports
//      the rollback once it is up.
//
// Every step goes to the log and, as reply c_update_reply_type on the
// vehicle's reply topic, to the operator.
//
// The cache folder (CAR_UPDATE_DIR, root only) holds at most two packages,
// the running version's and the asked one, and the state of an update:
//   pending      "new <v>\nold <v>\n", from the hand-over until the outcome
//   starts       how often the new version has started during its trial
//   healthy      the new version's mark: its version
//   rolled-back  "<v>\n<reason>\n", until the old version has reported it
//   failed       versions never to try again, one a line (delete a line to
//                allow one again)
#pragma once

#include <chrono>
#include <string>

inline constexpr int c_update_reply_type = 3005;

// Bounds on what is read from outside: a package of this controller is a few
// hundred KiB, a raw Ed25519 signature 64 bytes, its public key in PEM 113.
inline constexpr long long c_update_package_max_bytes = 64LL << 20;
inline constexpr long long c_update_signature_max_bytes = 1024;
inline constexpr long long c_update_key_max_bytes = 64 << 10;

// Both scaled by CAR_PAUSE_SCALE. The health window never goes below its
// floor: a controller needs some 3.5 s to its first heartbeat whatever the
// scale (thirty unscaled 100 ms ticks).
inline constexpr std::chrono::seconds c_update_quiet{60};
inline constexpr std::chrono::seconds c_update_health_window{120};
inline constexpr std::chrono::seconds c_update_health_window_floor{10};
inline constexpr int c_update_trial_starts_max = 3;

// dpkg may take its time on a slow SD card; the deadline is for a hung one.
inline constexpr std::chrono::seconds c_update_dpkg_deadline{600};

enum class update_state { downloading, verified, waiting_for_rest, installing, healthy, rolled_back, refused };
// "downloading", "verified", "waiting for rest", "installing", "healthy",
// "rolled back", "refused": the reply's "state".
const char* update_state_name(update_state state);

// A version text that may name a file and reach dpkg: 1 to 64 of letters,
// digits and ".+~-", beginning with a digit (Debian's versions without an
// epoch).
bool update_version_valid(const std::string& version);
// The running version: version.conf's first line without surrounding
// white space; empty when the file is missing or empty.
std::string update_running_version();
// "car-master_<version>_<arch>.deb", the architecture this build is for.
std::string update_package_name(const std::string& version);
const char* update_architecture();
std::string update_dir_path(const std::string& name);  // a file of the cache folder

// Each check gives "" when it passes, else the reason in a few words.
std::string update_check_signature(const std::string& package, const std::string& signature,
                                   const std::string& key_file);
std::string update_check_fields(const std::string& package, const std::string& version);
// Both checks on the cached package of that version and its signature.
std::string update_check_cached(const std::string& version);

// One step: a log line and the reply {"version", "running", "state"[,
// "reason"]} on the reply topic (kept while the link is down, as replies are).
void update_report(const std::string& version, update_state state, const std::string& reason = "");

// Initial thread, after the settings fetch and before the service threads:
// reports a rollback the installer left behind, counts a start during a
// trial, and starts the update thread when the server asks for a version.
void fleet_update_begin();
// Heartbeat thread, after each heartbeat handed to the connection: the first
// one of a version on trial marks it healthy. One atomic load otherwise.
void fleet_update_heartbeat_sent();

// "car_master --update-install", the update unit's program: installs the
// pending package, waits for its health mark and rolls back without it.
// Reports on standard output (the journal). 0 when the new version is kept
// or nothing was pending, 1 otherwise.
int update_install_run();
