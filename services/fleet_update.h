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
//      for the new version's "beating" mark (connected, first heartbeat
//      sent), then for its "healthy" mark (heartbeats without a long gap for
//      c_update_stable_window); if either does not come, or the new version
//      restarts without having been stopped (a crash), or has started
//      c_update_trial_starts_max times, it records the version as failed and
//      reinstalls the previous package, whose controller reports the
//      rollback once it is up.
//
// Every step goes to the log and, as the update reply on the
// vehicle's reply topic, to the operator.
//
// Only an answer that came over verified HTTPS is acted on, and never one
// that names a version older than the running one or the newest this
// vehicle has run ("newest"), unless it also holds "allow_downgrade":true.
// Versions are ordered as dpkg orders them. While the controller runs, the
// settings are asked again every c_update_check_interval (jittered) and at
// once on the update check request; only the update's two
// members are taken from those answers.
//
// The cache folder (CAR_UPDATE_DIR, root only) holds at most two packages,
// the running version's and the asked one, and the state of an update:
//   pending      "new <v>\nold <v>\n", from the hand-over until the outcome
//   starts       how often the new version has started during its trial
//   stops        the last of those starts that ended by a stop signal; a
//                start after one that did not (a crash, a kill, a power
//                cut) rolls back
//   installing   the installer's mark while dpkg runs: found without an
//                installer at work, the install was cut off inside dpkg
//   beating      the new version's first heartbeat: its version
//   healthy      the new version's mark: its version
//   newest       the newest version this vehicle has run or kept
//   rolled-back  "<v>\n<reason>\n", until the old version has reported it
//   failed       versions never to try again, one a line (delete a line to
//                allow one again)
#pragma once

#include <chrono>
#include <string>

// Bounds on what is read from outside: a package of this controller is a few
// hundred KiB, a raw Ed25519 signature 64 bytes, its public key in PEM 113.
inline constexpr long long c_update_package_max_bytes = 64LL << 20;
inline constexpr long long c_update_signature_max_bytes = 1024;
inline constexpr long long c_update_key_max_bytes = 64 << 10;

// All scaled by CAR_PAUSE_SCALE. The new version has c_update_health_window
// to reach the broker and must then send heartbeats without a gap and
// without a restart for c_update_stable_window, long enough to catch a crash
// some minutes after start. The windows never go below their floors: a
// controller needs some 3.5 s to its first heartbeat whatever the scale
// (thirty unscaled 100 ms ticks), and heartbeats come every 3 s.
inline constexpr std::chrono::seconds c_update_quiet{60};
inline constexpr std::chrono::seconds c_update_health_window{120};
inline constexpr std::chrono::seconds c_update_health_window_floor{10};
inline constexpr std::chrono::seconds c_update_stable_window{600};
inline constexpr std::chrono::seconds c_update_stable_window_floor{5};
// A gap between heartbeats longer than this starts the stable window again.
inline constexpr std::chrono::seconds c_update_heartbeat_gap_max{10};
inline constexpr int c_update_trial_starts_max = 3;

// The settings asked again while running: every hour, each wait drawn
// between three quarters and the whole of it (scaled), so a fleet started
// together does not ask together.
inline constexpr std::chrono::seconds c_update_check_interval{3600};

// Downloads. One transfer ends at the deadline (64 MiB needs 37 KiB/s in
// it) or when less than c_update_low_speed_bytes a second arrive for
// c_update_low_speed_time; a cut transfer is resumed where it stopped
// (an HTTP range) after c_update_retry_pause, up to c_update_fetch_attempts
// in one check. What has arrived stays in the cache (".part") for the next
// check or start, and is checked only once whole. Times scaled, never
// below a second.
inline constexpr std::chrono::seconds c_update_fetch_deadline{1800};
inline constexpr long c_update_low_speed_bytes = 1024;
inline constexpr std::chrono::seconds c_update_low_speed_time{60};
inline constexpr std::chrono::seconds c_update_retry_pause{60};
inline constexpr int c_update_fetch_attempts = 5;

// The two trial windows as scaled, each at least its floor.
std::chrono::steady_clock::duration update_health_window();
std::chrono::steady_clock::duration update_stable_window();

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

// <0, 0, >0 as a sorts before, with or after b in dpkg's order of versions
// ([epoch:]upstream[-revision], "~" before everything, even the end).
int update_version_compare(const std::string& a, const std::string& b);

// Why the key file or the cache folder must not be trusted ("" when they
// may): the key must be a regular file of root or this user that no one
// else may write; the folder a folder of this user that no one else may
// write.
std::string update_key_refusal(const std::string& key_file);
std::string update_folder_refusal(const std::string& dir);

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
// trial, takes over an installer that was cut off, and starts the update
// thread, which acts on the start-up answer and then checks again.
void fleet_update_begin();
// Request worker (the update check request): the update thread
// asks the settings at once instead of at the end of its wait.
void fleet_update_check_now();
// Heartbeat thread, after each heartbeat handed to the connection: a version
// on trial is marked healthy once heartbeats have flowed for the stable
// window. One atomic load otherwise.
void fleet_update_heartbeat_sent();
// Signal thread, on the way out after a stop signal: this start of a
// version on trial ended in order, so the next start is no crash's restart.
void fleet_update_stopped();

// "car_master --update-install", the update unit's program: installs the
// pending package, waits for its health mark and rolls back without it.
// Reports on standard output (the journal). 0 when the new version is kept
// or nothing was pending, 1 otherwise.
int update_install_run();
