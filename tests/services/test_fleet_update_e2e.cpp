// Fleet updates with the real controller: the settings server (over HTTPS,
// socat in front of the loopback HTTP server) names a version, the same
// server hosts scripts/package's packages with signatures made here with
// openssl, and stand-ins take the place of systemctl and dpkg, recording
// what they are asked (dpkg writes the version file, as the package's
// postinst does). The installer is the real "car_master --update-install",
// run as the update unit would run it.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "common/cjson_handles.h"
#include "common/process_run.h"
#include "blackbox/blackbox_read.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/http_server.h"
#include "tests/support/pki.h"
#include "tests/support/sandbox.h"
#include "tests/support/tls_front.h"

using namespace std::chrono_literals;

namespace {

const std::string c_id = "12010100000001";
const std::string c_arch = "amd64";

std::string deb_name(const std::string& v) { return "car-master_" + v + "_" + c_arch + ".deb"; }

struct update_reply {
  std::string version, running, state, reason;
};

std::vector<std::string> states(const std::vector<update_reply>& replies) {
  std::vector<std::string> out;
  for (const auto& r : replies) out.push_back(r.state);
  return out;
}

void run_ok(const std::vector<std::string>& argv) {
  const child_result r = process_run(argv, child_output::capture_merged);
  ASSERT_TRUE(r.exited_ok()) << argv[0] << " " << argv[1] << ": " << r.output;
}

using calls = std::vector<std::vector<std::string>>;

const std::vector<std::string> c_handover = {"systemctl", "start", "--no-block", "car-master-update.service"};

void stop(cartest::controller& car) {
  car.signal(SIGTERM);
  ASSERT_EQ(car.wait_exit(10s), 0);
}

// Whether the program's output so far (every controller of the sandbox
// writes to the same file) contains the text; the output when not.
testing::AssertionResult says(const cartest::controller& program, const std::string& text) {
  const std::string out = program.stdout_text();
  if (out.find(text) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << out;
}

// Everything a vehicle's update meets: broker, settings server and package
// host (one HTTPS server), the fleet's key and a second, unrelated one, the
// three packages, the operator's subscriber and the vehicle itself (not yet
// started: a test arranges the server first).
struct update_lab {
  cartest::sandbox box;
  cartest::pki pki{box};
  cartest::broker broker{box};
  cartest::http_server plain;
  cartest::tls_front https{box, pki.broker(), plain.port()};
  std::string key = box.path("keys/fleet.key");
  std::string pub = box.path("keys/fleet.pub");
  std::string other_key = box.path("keys/other.key");
  std::string dir = box.path("update");
  cartest::mqtt_client op{broker};
  cartest::controller car{box, env()};
  std::chrono::steady_clock::time_point install_started;  // when install() last started the unit
  std::optional<cartest::tls_front> other_front;  // a package host with another certificate
  bool dir_mounted = false;

  ~update_lab() {
    if (dir_mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }

  update_lab() {
    run_ok({"mkdir", "-p", box.path("keys"), box.path("serve")});
    run_ok({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key});
    run_ok({"openssl", "pkey", "-in", key, "-pubout", "-out", pub});
    run_ok({"openssl", "genpkey", "-algorithm", "ed25519", "-out", other_key});
    for (const char* v : {"1.0.0", "1.0.1", "1.0.2"}) {
      const std::string from = std::string(CAR_UPDATE_PACKAGES) + "/" + deb_name(v);
      if (!cartest::sandbox::exists(from)) throw std::runtime_error("no package " + from);
    }
    cartest::write_device_id(box, c_id + "\n");
    cartest::sandbox::write_file(box.home_path("version.conf"), "1.0.0\n");
    ask("1.0.1");
    serve("1.0.0");
    serve("1.0.1");
    // dpkg -i: the package's postinst writes the version file; here the
    // stand-in does, from the package's own field.
    box.script("dpkg", "[ \"$2\" = -i ] || exit 2\n"
                       "v=$(dpkg-deb -f \"$3\" Version) || exit 1\n"
                       "printf '%s\\n' \"$v\" > \"$CAR_HOME/version.conf\"\n");
  }

  // The settings server's answer names this version for the vehicle
  // (extra: more members of "data", e.g. R"(,"allow_downgrade":true)").
  void ask(const std::string& version, const std::string& extra = "") {
    plain.route("/api/v1/device/config",
                {200, R"({"data":{"force_version":")" + version + "\"" + extra + R"(},"errCode":0,"errMsg":"ok"})", {}});
  }
  std::string served(const std::string& version) const {
    return cartest::sandbox::read_file(box.path("serve/" + deb_name(version)));
  }
  std::string sign(const std::string& file, const std::string& with) {
    const std::string sig = file + ".sig";
    run_ok({"openssl", "pkeyutl", "-sign", "-inkey", with, "-rawin", "-in", file, "-out", sig});
    return cartest::sandbox::read_file(sig);
  }
  // Hosts the package of `version` under the name of `as` (default: its
  // own), signed with the fleet's key unless told otherwise.
  void serve(const std::string& version, const std::string& as = "", const std::string& with = "") {
    const std::string file = std::string(CAR_UPDATE_PACKAGES) + "/" + deb_name(version);
    const std::string copy = box.path("serve/" + deb_name(version));
    run_ok({"cp", file, copy});
    const std::string sig = sign(copy, with.empty() ? key : with);
    const std::string name = deb_name(as.empty() ? version : as);
    plain.route("/pkgs/" + name, {200, cartest::sandbox::read_file(copy), {"Content-Type: application/octet-stream"}});
    plain.route("/pkgs/" + name + ".sig", {200, sig, {"Content-Type: application/octet-stream"}});
  }

  std::map<std::string, std::string> env() const {
    auto e = broker.env();
    e["CAR_SETTINGS_URL"] = https.url("localhost", "/api/v1/device/config");
    e["CAR_SETTINGS_CAFILE"] = pki.ca();
    e["CAR_UPDATE_URL"] = https.url("localhost", "/pkgs/");
    e["CAR_UPDATE_KEY"] = pub;
    e["CAR_UPDATE_DIR"] = dir;
    return e;
  }
  // The same, for a vehicle that comes up where no broker answers.
  std::map<std::string, std::string> env_without_broker() const {
    auto e = env();
    e["CAR_BROKER_PORT"] = std::to_string(cartest::closed_port());
    return e;
  }

  // The operator listens on the vehicle's topic first, then the vehicle
  // starts.
  testing::AssertionResult start_vehicle() { return start_vehicle(car); }
  testing::AssertionResult start_vehicle(cartest::controller& vehicle) {
    if (!op.wait_connected()) return testing::AssertionFailure() << "the operator's subscriber did not connect";
    if (!op.subscribe(c_id)) return testing::AssertionFailure() << "the operator's subscriber did not subscribe";
    vehicle.start();
    return testing::AssertionSuccess();
  }
  // The requests for one target the server received, by their Range header
  // ("" without one).
  std::vector<std::string> ranges_asked(const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& r : plain.requests()) {
      if (r.target != target) continue;
      const auto v = r.header_values("Range");
      out.push_back(v.empty() ? "" : v.front());
    }
    return out;
  }
  // The update unit's program, "car_master --update-install" with the
  // vehicle's environment (not yet started).
  cartest::controller update_unit() const { return cartest::controller(box, env()); }
  // Starts it as the unit would, until dpkg's stand-in has written 1.0.1 into
  // the version file.
  testing::AssertionResult install(cartest::controller& installer) {
    install_started = std::chrono::steady_clock::now();
    installer.start({"--update-install"});
    if (cartest::wait_until([&] { return version() == "1.0.1\n"; }, 30s)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << installer.stdout_text();
  }

  // The update replies the operator's subscriber received, in order.
  std::vector<update_reply> replies() const {
    std::vector<update_reply> out;
    for (const auto& m : op.messages(c_id)) {
      cjson_ptr root(cJSON_Parse(m.payload.c_str()));
      const cJSON* type = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "head"), "message_type");
      if (!cJSON_IsNumber(type) || type->valueint != 3005) continue;
      const cJSON* body = cJSON_GetObjectItem(root.get(), "body");
      auto text = [&](const char* name) {
        const cJSON* v = cJSON_GetObjectItem(body, name);
        return cJSON_IsString(v) ? std::string(v->valuestring) : std::string("<none>");
      };
      out.push_back({text("version"), text("running"), text("state"), text("reason")});
    }
    return out;
  }
  bool has_state(const std::string& state) const {
    for (const auto& r : replies()) {
      if (r.state == state) return true;
    }
    return false;
  }
  bool wait_state(const std::string& state, std::chrono::milliseconds timeout) const {
    return cartest::wait_until([&] { return has_state(state); }, timeout);
  }
  // The same, for an update the start-up's check should begin: on a loaded
  // machine that check's settings request can pass its deadline, and then
  // nothing is tried until the periodic check. Asked for once (2013), as an
  // operator would, when the log says so and nothing was replied yet.
  bool wait_state_from_start(const cartest::controller& vehicle, const std::string& state,
                             std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    auto start_check_failed = [&] {
      for (const auto& line : vehicle.log())
        if (line.find("设置请求失败") != std::string::npos) return true;
      return false;
    };
    cartest::wait_until([&] { return has_state(state) || (replies().empty() && start_check_failed()); }, timeout);
    if (has_state(state)) return true;
    if (replies().empty()) op.publish("app2dev/" + c_id, R"({"head":{"message_type":2013},"body":{}})");
    return cartest::wait_until([&] { return has_state(state); },
                               std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  }

  std::string version() const { return cartest::sandbox::read_file(box.home_path("version.conf")); }
  std::string cached(const std::string& name) const { return dir + "/" + name; }
  bool in_cache(const std::string& name) const { return cartest::sandbox::exists(cached(name)); }
  calls handovers() const { return box.calls("systemctl"); }
  calls installs() const { return box.calls("dpkg"); }
  std::vector<std::string> dpkg_i(const std::string& v) const {
    return {"dpkg", "--force-confold", "-i", cached(deb_name(v))};
  }

  // From the vehicle's start to the hand-over, as every update path begins.
  // A dpkg that hangs in its install of `version` (until killed with the
  // installer), as a power cut or a kill inside dpkg would leave it; every
  // other version it installs as the usual stand-in does.
  void hold_dpkg_in(const std::string& version) {
    box.script("dpkg", "[ \"$2\" = -i ] || exit 2\n"
                       "v=$(dpkg-deb -f \"$3\" Version) || exit 1\n"
                       "if [ \"$v\" = " + version + " ] && [ -e \"$CAR_HOME/hold-dpkg\" ]; then\n"
                       "  echo $$ > \"$CAR_HOME/dpkg.pid\"; exec sleep 60\nfi\n"
                       "printf '%s\\n' \"$v\" > \"$CAR_HOME/version.conf\"\n");
    cartest::sandbox::write_file(box.home_path("hold-dpkg"), "");
  }
  // Waits for the held dpkg, then kills the installer and it.
  testing::AssertionResult kill_inside_dpkg(cartest::controller& installer, std::chrono::milliseconds timeout) {
    if (!cartest::wait_until([&] { return cartest::sandbox::exists(box.home_path("dpkg.pid")); }, timeout))
      return testing::AssertionFailure() << "dpkg never ran: " << installer.stdout_text();
    installer.kill_now();
    ::kill(std::stoi(cartest::sandbox::read_file(box.home_path("dpkg.pid"))), SIGKILL);
    ::unlink(box.home_path("hold-dpkg").c_str());
    return testing::AssertionSuccess();
  }

  void expect_handover() {
    ASSERT_TRUE(start_vehicle());
    ASSERT_TRUE(cartest::wait_until([&] { return !handovers().empty(); }, 60s)) << car.stdout_text();
    ASSERT_TRUE(wait_state("installing", 20s));
    EXPECT_EQ(handovers(), calls{c_handover});
    EXPECT_TRUE(installs().empty()) << "the controller never runs dpkg itself";
    EXPECT_EQ(states(replies()),
              (std::vector<std::string>{"downloading", "verified", "waiting for rest", "installing"}));
    for (const auto& r : replies()) {
      EXPECT_EQ(r.version, "1.0.1");
      EXPECT_EQ(r.running, "1.0.0");
    }
    EXPECT_EQ(cartest::sandbox::read_file(cached("pending")), "new 1.0.1\nold 1.0.0\n");
    for (const char* v : {"1.0.0", "1.0.1"}) {
      EXPECT_TRUE(in_cache(deb_name(v)));
      EXPECT_TRUE(in_cache(deb_name(v) + ".sig"));
    }
  }
  // The new version's first start, ended after its first heartbeats by
  // `end` (a stop, or a kill as a crash would).
  void first_trial_start_ends(void (*end)(cartest::controller&)) {
    cartest::controller first(box, env());
    first.start();
    ASSERT_TRUE(cartest::wait_until([&] { return in_cache("beating"); }, 20s)) << first.stdout_text();
    end(first);
  }
  // On from there to the trial: the update unit's program installs, and the
  // package's restart ends the old version.
  void expect_trial(cartest::controller& installer) {
    ASSERT_NO_FATAL_FAILURE(expect_handover());
    ASSERT_TRUE(install(installer));
    stop(car);
  }
};

}  // namespace

TEST(FleetUpdateE2E, HappyPathInstallsAtRestAndKeepsTheHealthyVersion) {
  update_lab lab;
  auto installer = lab.update_unit();
  ASSERT_NO_FATAL_FAILURE(lab.expect_trial(installer));
  // The package's restart brings the new version up (here the test starts
  // the controller again).
  lab.car.start();
  EXPECT_EQ(installer.wait_exit(60s), 0) << installer.stdout_text();
  EXPECT_TRUE(says(installer, "1.0.1 is healthy and kept"));

  EXPECT_EQ(lab.installs(), calls{lab.dpkg_i("1.0.1")});
  ASSERT_TRUE(lab.wait_state("healthy", 20s));
  const auto replies = lab.replies();
  EXPECT_EQ(replies.back().state, "healthy");
  EXPECT_EQ(replies.back().version, "1.0.1");
  EXPECT_EQ(replies.back().running, "1.0.1");
  // The cache keeps the running version's package only; nothing pending.
  EXPECT_FALSE(lab.in_cache("pending"));
  EXPECT_FALSE(lab.in_cache(deb_name("1.0.0")));
  EXPECT_TRUE(lab.in_cache(deb_name("1.0.1")));
  // The server still names 1.0.1, which now runs: no second hand-over.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(lab.handovers().size(), 1u);
  EXPECT_EQ(lab.replies().size(), replies.size());
}

// Packages that must never reach dpkg: each is refused with its reason, the
// file deleted, the running version's package kept.
using env_map = std::map<std::string, std::string>;
struct bad_row {
  const char* what;
  void (*arrange)(update_lab&);
  const char* reason;  // part of the refusal's reason
  bool rollback_package_kept;
  bool fetched = true;                          // refused after the download began, not before
  void (*environment)(update_lab&, env_map&) = nullptr;  // the vehicle's settings changed
};

void no_arrangement(update_lab&) {}

// A package host whose certificate the vehicle must not accept.
void host_with(update_lab& lab, const cartest::cert_files& cert) { lab.other_front.emplace(lab.box, cert, lab.plain.port()); }
void update_url_on_other_host(update_lab& lab, env_map& e) { e["CAR_UPDATE_URL"] = lab.other_front->url("localhost", "/pkgs/"); }

const bad_row c_bad[] = {
    {"a signature of another file",
     [](update_lab& lab) {
       const std::string sig = lab.sign(lab.box.path("serve/" + deb_name("1.0.0")), lab.key);
       lab.plain.route("/pkgs/" + deb_name("1.0.1") + ".sig", {200, sig, {}});
     },
     "the signature does not verify", true},
    {"a signature made with another key", [](update_lab& lab) { lab.serve("1.0.1", "", lab.other_key); },
     "the signature does not verify", true},
    {"a package whose fields name another version", [](update_lab& lab) { lab.serve("1.0.2", "1.0.1"); },
     "the package's Version is \"1.0.2\", not \"1.0.1\"", true},
    {"an oversized download",
     [](update_lab& lab) { lab.plain.route("/pkgs/" + deb_name("1.0.1"), {200, "x", {}, 65LL << 20}); },
     "larger than 67108864 bytes", true},
    {"no package of the running version for the rollback",
     [](update_lab& lab) { lab.plain.route("/pkgs/" + deb_name("1.0.0"), {404, "", {}}); },
     "no verified package of the running version 1.0.0 for a rollback", false},
    {"a redirect",
     [](update_lab& lab) {
       lab.plain.route("/pkgs/" + deb_name("1.0.1"), {302, "", {"Location: https://elsewhere.example/x.deb"}});
     },
     "car-master_1.0.1_amd64.deb: a redirect (HTTP 302 to https://elsewhere.example/x.deb), which is not followed",
     true},
    {"a package host whose certificate names another host",
     [](update_lab& lab) { host_with(lab, lab.pki.other_host()); },
     "car-master_1.0.0_amd64.deb: the host's certificate is not for that host name", false, true,
     update_url_on_other_host},
    {"a package host whose certificate no trusted authority signed",
     [](update_lab& lab) {
       const std::string crt = lab.box.path("keys/self.crt"), key = lab.box.path("keys/self.key");
       run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc",
               "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout", key,
               "-out", crt});
       host_with(lab, {crt, key});
     },
     "car-master_1.0.0_amd64.deb: the host's certificate is not from an authority CAR_SETTINGS_CAFILE trusts",
     false, true, update_url_on_other_host},
    {"a full update folder",
     [](update_lab& lab) {
       run_ok({"mkdir", "-p", lab.dir});
       run_ok({"mount", "-t", "tmpfs", "-o", "size=16k,mode=0700", "tmpfs", lab.dir});
       lab.dir_mounted = true;
     },
     "car-master_1.0.0_amd64.deb.part: No space left on device", false},
    // Before anything is fetched.
    {"a settings answer over plain HTTP", no_arrangement,
     "the settings answer did not come over verified HTTPS", false, false,
     [](update_lab& lab, env_map& e) { e["CAR_SETTINGS_URL"] = lab.plain.url("/api/v1/device/config"); }},
    {"a version older than the running one",
     [](update_lab& lab) { cartest::sandbox::write_file(lab.box.home_path("version.conf"), "1.0.2\n"); },
     "older than 1.0.2, the running version; a downgrade needs \"allow_downgrade\":true", false, false},
    {"a version older than one this vehicle has run",
     [](update_lab& lab) {
       run_ok({"install", "-d", "-m", "0700", lab.dir});
       cartest::sandbox::write_file(lab.cached("newest"), "1.0.10\n");
     },
     "older than 1.0.10, which this vehicle has run", false, false},
    {"an update key others may write",
     [](update_lab& lab) { ::chmod(lab.pub.c_str(), 0666); },
     "may be written by others (mode 0666)", false, false},
    {"an update key of another user",
     [](update_lab& lab) { run_ok({"chown", "4242", lab.pub}); },
     "belongs to user 4242, not to root", false, false},
    {"an update folder others may write",
     [](update_lab& lab) {
       run_ok({"mkdir", "-p", lab.dir});
       ::chmod(lab.dir.c_str(), 0777);
     },
     "may be written by others (mode 0777)", false, false},
};

class FleetUpdateRefusedE2E : public testing::TestWithParam<bad_row> {};

TEST_P(FleetUpdateRefusedE2E, NothingInstalledTheFileDeletedOneReason) {
  const bad_row& row = GetParam();
  update_lab lab;
  row.arrange(lab);
  env_map e = lab.env();
  if (row.environment != nullptr) row.environment(lab, e);
  cartest::controller car(lab.box, e);
  ASSERT_TRUE(lab.start_vehicle(car));
  ASSERT_TRUE(lab.wait_state_from_start(car, "refused", 60s)) << row.what << car.stdout_text();
  const auto replies = lab.replies();
  EXPECT_EQ(states(replies), row.fetched ? (std::vector<std::string>{"downloading", "refused"})
                                         : (std::vector<std::string>{"refused"}))
      << row.what;
  EXPECT_NE(replies.back().reason.find(row.reason), std::string::npos) << row.what << ": " << replies.back().reason;
  EXPECT_EQ(replies.back().version, "1.0.1");
  // One reason line in the log, the same.
  ASSERT_TRUE(car.wait_log("update to 1.0.1: refused: ", 5s));
  // Nothing handed over or installed, no file of the new version left.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(lab.handovers().empty());
  EXPECT_TRUE(lab.installs().empty());
  for (const char* suffix : {"", ".sig", ".part", ".sig.part"})
    EXPECT_FALSE(lab.in_cache(deb_name("1.0.1") + suffix)) << row.what << suffix;
  EXPECT_EQ(lab.in_cache(deb_name("1.0.0")), row.rollback_package_kept) << row.what;
  EXPECT_FALSE(lab.in_cache("pending"));
  EXPECT_NE(lab.version(), "1.0.1\n");
}

INSTANTIATE_TEST_SUITE_P(Packages, FleetUpdateRefusedE2E, testing::ValuesIn(c_bad));

TEST(FleetUpdateE2E, AVehicleThatKeepsGettingCommandsNeverHandsOver) {
  update_lab lab;
  ASSERT_TRUE(lab.start_vehicle());
  ASSERT_TRUE(lab.wait_state("waiting for rest", 60s)) << lab.car.stdout_text();
  // Driven every 200 ms for 4 s, far longer than the quiet time (0.6 s here).
  const std::string drive = R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":120},)"
                            R"("pin_setctrl":{"pin":0,"val":0}}})";
  auto last_command = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    lab.op.publish("app2dev/" + c_id, drive);
    last_command = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(lab.handovers().empty()) << "handed over while driven";
  EXPECT_TRUE(lab.car.wait_log("a drive or pin command came; waiting for the next quiet minute", 1s));
  // Once it stands, the next quiet minute hands over.
  ASSERT_TRUE(cartest::wait_until([&] { return !lab.handovers().empty(); }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - last_command, 500ms);
  EXPECT_EQ(lab.handovers(), calls{c_handover});
  EXPECT_TRUE(lab.installs().empty());
}

TEST(FleetUpdateE2E, ANewVersionThatNeverReachesTheBrokerIsRolledBackAndNotRetried) {
  update_lab lab;
  auto installer = lab.update_unit();
  ASSERT_NO_FATAL_FAILURE(lab.expect_trial(installer));
  // The new version comes up where no broker answers.
  cartest::controller unreachable(lab.box, lab.env_without_broker());
  unreachable.start();
  EXPECT_EQ(installer.wait_exit(60s), 1) << installer.stdout_text();
  // The window (120 s scaled, never below 10 s) passed first.
  EXPECT_GE(std::chrono::steady_clock::now() - lab.install_started, 10s);
  EXPECT_TRUE(says(installer, "1.0.1 is rolled back: not connected within 10 s"));
  EXPECT_EQ(lab.installs(), (calls{lab.dpkg_i("1.0.1"), lab.dpkg_i("1.0.0")}));
  EXPECT_EQ(lab.version(), "1.0.0\n");
  EXPECT_EQ(cartest::sandbox::read_file(lab.cached("failed")), "1.0.1\n");
  EXPECT_FALSE(lab.in_cache(deb_name("1.0.1")));
  EXPECT_TRUE(lab.in_cache(deb_name("1.0.0")));
  stop(unreachable);

  // The old version, up again, reports the rollback; the server still names
  // 1.0.1, which is refused without a download.
  lab.op.clear();
  lab.car.start();
  ASSERT_TRUE(lab.wait_state("refused", 30s)) << lab.car.stdout_text();
  const auto replies = lab.replies();
  ASSERT_EQ(states(replies), (std::vector<std::string>{"rolled back", "refused"}));
  EXPECT_EQ(replies[0].version, "1.0.1");
  EXPECT_EQ(replies[0].running, "1.0.0");
  EXPECT_NE(replies[0].reason.find("not connected within 10 s"), std::string::npos) << replies[0].reason;
  EXPECT_EQ(replies[1].reason, "recorded as failed on this vehicle");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(lab.handovers().size(), 1u);
  EXPECT_FALSE(lab.in_cache("rolled-back"));

  // The black box tells which software ran at each start, and every step
  // (by its number: downloading 0, verified 1, waiting for rest 2,
  // installing 3, rolled back 5, refused 6) with its reason.
  blackbox::reading ring;
  std::string error;
  ASSERT_TRUE(blackbox::read_ring_file(lab.box.home_path("blackbox/ring.bin"), &ring, &error)) << error;
  std::vector<std::string> story;
  for (const auto& e : ring.entries) {
    if (e.kind == static_cast<uint16_t>(blackbox::kind::start)) story.push_back("start " + e.t0);
    if (e.kind == static_cast<uint16_t>(blackbox::kind::update))
      story.push_back(std::to_string(e.v[0]) + " " + e.t0 + (e.t1.empty() ? "" : ": " + e.t1.substr(0, 23)));
  }
  EXPECT_EQ(story, (std::vector<std::string>{"start 1.0.0", "0 1.0.1", "1 1.0.1", "2 1.0.1", "3 1.0.1",
                                             "start 1.0.1", "start 1.0.0", "5 1.0.1: not connected within 10",
                                             "6 1.0.1: recorded as failed on t"}));
}

// Connected and sending heartbeats is not enough: a version that crashes
// some seconds after its start (here killed after its first heartbeats) and
// is started again is rolled back at that restart, before the stable window
// ends.
TEST(FleetUpdateE2E, ANewVersionThatCrashesAfterItsStartIsRolledBackAtItsRestart) {
  update_lab lab;
  auto installer = lab.update_unit();
  ASSERT_NO_FATAL_FAILURE(lab.expect_trial(installer));
  ASSERT_NO_FATAL_FAILURE(lab.first_trial_start_ends([](cartest::controller& c) { c.kill_now(); }));
  const auto restarted = std::chrono::steady_clock::now();
  cartest::controller again(lab.box, lab.env());
  again.start();
  EXPECT_EQ(installer.wait_exit(30s), 1) << installer.stdout_text();
  const double rollback_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
  std::printf("rolled back %.1f s after the restart\n", rollback_s);
  EXPECT_TRUE(says(installer, "into its trial without being stopped (start 2: a crash, a kill or a power cut)"));
  EXPECT_FALSE(lab.has_state("healthy"));
  EXPECT_EQ(lab.installs(), (calls{lab.dpkg_i("1.0.1"), lab.dpkg_i("1.0.0")}));
  EXPECT_EQ(cartest::sandbox::read_file(lab.cached("failed")), "1.0.1\n");
}

// A stop during the trial (an operator's restart) is no crash: the trial
// goes on and the version is kept.
TEST(FleetUpdateE2E, AStopDuringTheTrialIsNoCrash) {
  update_lab lab;
  auto installer = lab.update_unit();
  ASSERT_NO_FATAL_FAILURE(lab.expect_trial(installer));
  ASSERT_NO_FATAL_FAILURE(lab.first_trial_start_ends(stop));
  lab.car.start();
  EXPECT_EQ(installer.wait_exit(60s), 0) << installer.stdout_text();
  EXPECT_TRUE(says(installer, "1.0.1 is healthy and kept"));
  EXPECT_EQ(cartest::sandbox::read_file(lab.cached("newest")), "1.0.1\n");
}

// The operator allows a downgrade in the same answer: the older version is
// taken as any other.
TEST(FleetUpdateE2E, AnOlderVersionIsTakenWhenTheAnswerAllowsADowngrade) {
  update_lab lab;
  cartest::sandbox::write_file(lab.box.home_path("version.conf"), "1.0.1\n");
  lab.ask("1.0.0", R"(,"allow_downgrade":true)");
  ASSERT_TRUE(lab.start_vehicle());
  ASSERT_TRUE(cartest::wait_until([&] { return !lab.handovers().empty(); }, 60s)) << lab.car.stdout_text();
  EXPECT_EQ(cartest::sandbox::read_file(lab.cached("pending")), "new 1.0.0\nold 1.0.1\n");
}

// A link that stalls and then breaks: each transfer goes on where the last
// one stopped (an HTTP range), also from what an earlier start left in the
// cache, and the whole file verifies.
TEST(FleetUpdateE2E, ACutDownloadResumesWhereItStopped) {
  update_lab lab;
  const std::string old_pkg = lab.served("1.0.0"), new_pkg = lab.served("1.0.1");
  const long long third = static_cast<long long>(new_pkg.size()) / 3;
  run_ok({"install", "-d", "-m", "0700", lab.dir});
  cartest::sandbox::write_file(lab.cached(deb_name("1.0.0") + ".part"), old_pkg.substr(0, 1000));
  cartest::http_reply stalling{200, new_pkg, {"Content-Type: application/octet-stream"}};
  stalling.cut_requests = 1;
  stalling.cut_after = third;
  stalling.hold_after_cut = true;  // below the low-speed limit until cut
  lab.plain.route("/pkgs/" + deb_name("1.0.1"), stalling);
  ASSERT_TRUE(lab.start_vehicle());
  // While the first transfer stalls (cut at the low-speed limit, 1 s
  // here): the next one breaks at two thirds.
  ASSERT_TRUE(cartest::wait_until([&] { return lab.ranges_asked("/pkgs/" + deb_name("1.0.1")).size() == 1; }, 30s));
  cartest::http_reply breaking{200, new_pkg, {"Content-Type: application/octet-stream"}};
  breaking.cut_requests = 1;
  breaking.cut_after = third;
  lab.plain.route("/pkgs/" + deb_name("1.0.1"), breaking);
  ASSERT_TRUE(lab.wait_state("verified", 60s)) << lab.car.stdout_text();
  EXPECT_EQ(lab.ranges_asked("/pkgs/" + deb_name("1.0.0")), std::vector<std::string>{"bytes=1000-"});
  const auto ranges = lab.ranges_asked("/pkgs/" + deb_name("1.0.1"));
  ASSERT_GE(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(third) + "-");
  EXPECT_EQ(ranges[2], "bytes=" + std::to_string(2 * third) + "-");
  EXPECT_TRUE(lab.car.wait_log("cut at " + std::to_string(third) + " bytes", 1s));
  EXPECT_EQ(cartest::sandbox::read_file(lab.cached(deb_name("1.0.1"))), new_pkg);
  EXPECT_EQ(cartest::sandbox::read_file(lab.cached(deb_name("1.0.0"))), old_pkg);
}

// A version named after the start is seen at the next check: at once when
// the operator asks for one (2013), else within the check interval.
TEST(FleetUpdateE2E, ANewVersionIsSeenOnRequestWhileRunning) {
  update_lab lab;
  lab.ask("1.0.0");
  ASSERT_TRUE(lab.start_vehicle());
  // Connected: its first heartbeat has come.
  ASSERT_TRUE(cartest::wait_until([&] { return !lab.op.messages(c_id).empty(); }, 20s)) << lab.car.stdout_text();
  EXPECT_TRUE(lab.replies().empty());
  lab.ask("1.0.1");
  const size_t asked_before = lab.plain.requests().size();
  lab.op.publish("app2dev/" + c_id, R"({"head":{"message_type":2013},"body":{}})");
  ASSERT_TRUE(cartest::wait_until([&] { return !lab.handovers().empty(); }, 30s)) << lab.car.stdout_text();
  EXPECT_GT(lab.plain.requests().size(), asked_before);
  EXPECT_TRUE(lab.car.wait_log("update check (asked): the settings name 1.0.1", 1s));
  EXPECT_EQ(states(lab.replies()),
            (std::vector<std::string>{"downloading", "verified", "waiting for rest", "installing"}));
}

TEST(FleetUpdateE2E, ANewVersionIsSeenAtTheNextCheckWhileRunning) {
  update_lab lab;
  lab.ask("1.0.0");
  auto e = lab.env();
  e["CAR_PAUSE_SCALE"] = "0.002";  // checks every 5.4 to 7.2 s
  cartest::controller car(lab.box, e);
  ASSERT_TRUE(lab.start_vehicle(car));
  std::this_thread::sleep_for(1s);
  // The later answer changes a setting too, which the check leaves alone.
  lab.ask("1.0.1", R"(,"warn_voltage":11.9)");
  ASSERT_TRUE(cartest::wait_until([&] { return !lab.handovers().empty(); }, 30s)) << car.stdout_text();
  EXPECT_TRUE(car.wait_log("update check: the settings name 1.0.1", 1s));
  for (const auto& line : car.log()) EXPECT_EQ(line.find("g_warn_voltage_value"), std::string::npos) << line;
}

// Killed inside dpkg (the stand-in hangs until killed with it): the next
// start of the controller finds the install cut off there and hands over
// again, and the new installer finishes it and runs the trial.
TEST(FleetUpdateE2E, AnInstallKilledInsideDpkgIsFinishedAtTheNextStart) {
  update_lab lab;
  lab.hold_dpkg_in("1.0.1");
  ASSERT_NO_FATAL_FAILURE(lab.expect_handover());
  {
    auto killed = lab.update_unit();
    killed.start({"--update-install"});
    ASSERT_TRUE(lab.kill_inside_dpkg(killed, 30s));
  }
  EXPECT_TRUE(lab.in_cache("installing"));
  EXPECT_EQ(lab.version(), "1.0.0\n");
  stop(lab.car);
  lab.car.start();
  ASSERT_TRUE(lab.car.wait_log("its install was cut off inside dpkg; handing over again to finish it", 20s));
  ASSERT_TRUE(cartest::wait_until([&] { return lab.handovers().size() == 2; }, 10s));
  auto installer = lab.update_unit();
  installer.start({"--update-install"});
  ASSERT_TRUE(cartest::wait_until([&] { return lab.version() == "1.0.1\n"; }, 30s)) << installer.stdout_text();
  EXPECT_TRUE(says(installer, "finishing the install of 1.0.1"));
  stop(lab.car);
  lab.car.start();
  EXPECT_EQ(installer.wait_exit(60s), 0) << installer.stdout_text();
  EXPECT_TRUE(says(installer, "1.0.1 is healthy and kept"));
  EXPECT_FALSE(lab.in_cache("installing"));
}

// The rollback's own install killed inside dpkg: no pending update is left
// to tell it, only the install mark. The next start of the controller (the
// new version's files, here) hands over again, and the installer puts the
// old version back whole, still as a rollback.
TEST(FleetUpdateE2E, ARollbackKilledInsideDpkgIsFinishedAtTheNextStart) {
  update_lab lab;
  lab.hold_dpkg_in("1.0.0");
  {
    auto killed = lab.update_unit();
    ASSERT_NO_FATAL_FAILURE(lab.expect_trial(killed));
    cartest::controller unreachable(lab.box, lab.env_without_broker());
    unreachable.start();
    ASSERT_TRUE(lab.kill_inside_dpkg(killed, 60s));
    EXPECT_TRUE(says(killed, "1.0.1 is rolled back: not connected within 10 s"));
    stop(unreachable);
  }
  EXPECT_FALSE(lab.in_cache("pending"));
  EXPECT_EQ(cartest::sandbox::read_file(lab.cached("installing")), "1.0.0\n");
  EXPECT_EQ(lab.version(), "1.0.1\n");
  lab.car.start();
  ASSERT_TRUE(lab.car.wait_log("the rollback's install of 1.0.0 was cut off inside dpkg; handing over again", 20s))
      << lab.car.stdout_text();
  ASSERT_TRUE(cartest::wait_until([&] { return lab.handovers().size() == 2; }, 10s));
  auto installer = lab.update_unit();
  installer.start({"--update-install"});
  EXPECT_EQ(installer.wait_exit(30s), 1) << installer.stdout_text();
  EXPECT_TRUE(says(installer, "finishing the rollback's install of 1.0.0"));
  EXPECT_EQ(lab.version(), "1.0.0\n");
  EXPECT_FALSE(lab.in_cache("installing"));
  EXPECT_EQ(lab.installs(), (calls{lab.dpkg_i("1.0.1"), lab.dpkg_i("1.0.0"), lab.dpkg_i("1.0.0")}));
}

// The figure for a package of 5 MiB (the controller's is some 180 KiB):
// fetched over TLS from loopback and its signature checked, as the log
// tells. The bound is for a busy machine; the figure is printed.
TEST(FleetUpdateE2E, AFiveMiBPackageIsFetchedAndVerifiedInSeconds) {
  update_lab lab;
  const std::string tree = lab.box.path("big");
  run_ok({"dpkg-deb", "-R", std::string(CAR_UPDATE_PACKAGES) + "/" + deb_name("1.0.1"), tree});
  run_ok({"mkdir", "-p", tree + "/usr/share/car-master"});
  // Bytes that do not compress, made here.
  std::mt19937_64 rng(5);
  std::string ballast(5242880, '\0');
  for (size_t i = 0; i < ballast.size(); i += 8) {
    const uint64_t w = rng();
    std::memcpy(ballast.data() + i, &w, 8);
  }
  cartest::sandbox::write_file(tree + "/usr/share/car-master/ballast", ballast);
  const std::string big = lab.box.path("serve/" + deb_name("1.0.1"));
  run_ok({"dpkg-deb", "-Znone", "--root-owner-group", "-b", tree, big});
  const std::string sig = lab.sign(big, lab.key);
  lab.plain.route("/pkgs/" + deb_name("1.0.1"), {200, cartest::sandbox::read_file(big), {}});
  lab.plain.route("/pkgs/" + deb_name("1.0.1") + ".sig", {200, sig, {}});
  ASSERT_TRUE(lab.start_vehicle());
  ASSERT_TRUE(lab.wait_state("verified", 60s)) << lab.car.stdout_text();
  std::string line;
  for (const auto& l : lab.car.log()) {
    if (l.find("update: " + deb_name("1.0.1")) != std::string::npos) line = l;
  }
  ASSERT_NE(line, "");
  std::printf("%s\n", line.substr(line.find("update: ")).c_str());
  long long bytes = 0;
  double fetch_ms = 0, verify_ms = 0;
  ASSERT_EQ(std::sscanf(line.substr(line.find(", ")).c_str(), ", %lld bytes, fetched in %lf ms, signature verified in %lf ms",
                        &bytes, &fetch_ms, &verify_ms),
            3)
      << line;
  EXPECT_GT(bytes, 5242880);
  EXPECT_LT(fetch_ms + verify_ms, 20000.0);
}

// A power cut or a kill during the trial: the new version's next start
// hands over again, and the new installer takes the trial over without
// installing anew.
TEST(FleetUpdateE2E, AnInstallerCutOffDuringTheTrialIsTakenOverAtTheNextStart) {
  update_lab lab;
  ASSERT_NO_FATAL_FAILURE(lab.expect_handover());
  {
    auto cut_off = lab.update_unit();
    ASSERT_TRUE(lab.install(cut_off));
    // Cut off in its trial, past dpkg: the mark of an install under way is
    // gone (a kill before that is an install cut off inside dpkg, which the
    // next start finishes another way; a slow machine gave that one).
    ASSERT_TRUE(cartest::wait_until([&] { return !lab.in_cache("installing"); }, 30s));
    cut_off.kill_now();
  }
  stop(lab.car);
  lab.car.start();
  ASSERT_TRUE(lab.car.wait_log("its installer was cut off; handing over again to finish the trial", 20s));
  ASSERT_TRUE(cartest::wait_until([&] { return lab.handovers().size() == 2; }, 10s));
  EXPECT_EQ(lab.handovers()[1], c_handover);
  auto installer = lab.update_unit();
  installer.start({"--update-install"});
  EXPECT_EQ(installer.wait_exit(60s), 0) << installer.stdout_text();
  EXPECT_TRUE(says(installer, "resuming the trial of 1.0.1"));
  EXPECT_EQ(lab.installs(), calls{lab.dpkg_i("1.0.1")});
  ASSERT_TRUE(lab.wait_state("healthy", 20s));
  EXPECT_FALSE(lab.in_cache("pending"));
}
