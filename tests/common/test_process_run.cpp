// Starting the platform's programs: outside text stays separate argv entries
// and never meets a shell; capture limits; programs that cannot start; the
// environment they get, in process and in the real controller; started
// programs that are waited for up to a bound; programs run to their deadline
// and no further.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/process_run.h"
#include "common/settings.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/sandbox.h"

using cartest::sandbox;
using namespace std::chrono_literals;

TEST(ProcessRun, ArgumentsReachTheProgramAsTheyStand) {
  sandbox box;
  const std::vector<std::string> argv = {"nmcli", "dev", "wifi", "connect", "net; reboot", "$(id) `x` 'q' \"d\"", ""};
  child_result r = process_run(argv);
  EXPECT_TRUE(r.exited_ok());
  const auto calls = box.calls();
  ASSERT_EQ(calls.size(), 1u) << "nothing else ran";
  EXPECT_EQ(calls[0], argv);
}

TEST(ProcessRun, CaptureAndExitStatus) {
  sandbox box;
  box.answer("iwgetid", "first\nsecond\n", 3);
  child_result whole = process_run({"iwgetid", "-r"}, child_output::capture);
  EXPECT_TRUE(whole.started);
  EXPECT_FALSE(whole.exited_ok());
  EXPECT_EQ(WEXITSTATUS(whole.status), 3);
  EXPECT_EQ(whole.output, "first\nsecond\n");
  EXPECT_EQ(process_run({"iwgetid"}, child_output::capture, 1 << 20, true).output, "first\n");
  EXPECT_EQ(process_run({"iwgetid"}, child_output::capture, 3).output, "fir");
  EXPECT_FALSE(process_run({}).started);
}

TEST(ProcessRun, ProgramThatCannotStartIsNotStarted) {
  CARTEST_REQUIRE_SPAWN_FAILURES();
  sandbox box;
  child_result none = process_run({"no-such-program-anywhere"});
  EXPECT_FALSE(none.started);
  EXPECT_FALSE(none.exited_ok());
}

TEST(ProcessRun, ProgramsGetNoDescriptorBeyondTheStandardStreams) {
  sandbox box;
  // As a library opens its sockets: without close-on-exec.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const child_result r = process_run({"ls", "/proc/self/fd"}, child_output::capture);
  close(leaky);
  ASSERT_TRUE(r.exited_ok());
  // ls itself holds the directory it lists open; nothing else beyond 0, 1, 2.
  int beyond = 0;
  for (size_t pos = 0, end; pos < r.output.size(); pos = end + 1) {
    end = r.output.find('\n', pos);
    if (end == std::string::npos) end = r.output.size();
    if (std::stoi(r.output.substr(pos, end - pos)) > 2) ++beyond;
  }
  EXPECT_EQ(beyond, 1) << r.output;
}

TEST(ProcessRun, ShellQuotingKeepsOneWord) {
  struct row {
    const char* text;
    const char* quoted;
  };
  const std::vector<row> rows = {
      {"/home/orangepi/car/master/zlog.conf", "/home/orangepi/car/master/zlog.conf"},
      {"+666", "+666"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"$(reboot)", "'$(reboot)'"},
  };
  for (const auto& r : rows) EXPECT_EQ(shell_quote(r.text), r.quoted);

  sandbox box;
  const std::string odd = box.path("x y;$(z)");
  sandbox::write_file(odd, "");
  EXPECT_TRUE(process_run({"/bin/sh", "-c", "sudo chmod +666 " + shell_quote(odd)}).exited_ok());
  const auto calls = box.calls("sudo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"sudo", "chmod", "+666", odd}));
}

namespace {

// NAME=value lines of an environment listing, as a map.
std::map<std::string, std::string> env_map(const std::string& listing) {
  std::map<std::string, std::string> vars;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

// Running, as opposed to gone or a zombie waiting for whoever adopted it.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

}  // namespace

TEST(ProcessEnvironment, SecretsNeverReachAProgramAndExtrasOnlyTheirOwn) {
  sandbox box;
  setenv("CAR_BROKER_PASSWORD", "broker-secret", 1);
  setenv("CAR_WIFI_PASSWORD", "wifi-secret", 1);
  setenv("CAR_OTHER_SETTING", "kept", 1);
  unsetenv("XAUTHORITY");
  process_env_init();

  struct row {
    const char* what;
    child_env extra;
    std::map<std::string, std::string> want;  // "" value: must be absent
  };
  const std::vector<row> rows = {
      {"common", {}, {{"CAR_OTHER_SETTING", "kept"}, {"XAUTHORITY", ""}}},
      {"with extras",
       {"XAUTHORITY=/home/orangepi/.Xauthority", "CAR_OTHER_SETTING=changed", "CAR_BROKER_PASSWORD=sneaked"},
       {{"CAR_OTHER_SETTING", "changed"}, {"XAUTHORITY", "/home/orangepi/.Xauthority"}}},
  };
  const std::string started_env = box.path("started.env");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Once waited for, once started and waited for by its owner.
    const child_result run = process_run({"env"}, child_output::capture, 1 << 20, false, r.extra);
    ASSERT_TRUE(run.exited_ok());
    std::vector<running_child> started;
    started.push_back(process_start({"/bin/sh", "-c", "env > " + started_env}, r.extra));
    ASSERT_TRUE(started[0]);
    process_wait_all(started, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    for (const std::string& listing : {run.output, sandbox::read_file(started_env)}) {
      const auto vars = env_map(listing);
      EXPECT_EQ(vars.count("CAR_BROKER_PASSWORD"), 0u);
      EXPECT_EQ(vars.count("CAR_WIFI_PASSWORD"), 0u);
      // The values themselves (the word alone may be in a path: a checkout's).
      EXPECT_EQ(listing.find("broker-secret"), std::string::npos);
      EXPECT_EQ(listing.find("wifi-secret"), std::string::npos);
      EXPECT_EQ(listing.find("sneaked"), std::string::npos);
      for (const auto& [name, value] : r.want) {
        if (value.empty()) {
          EXPECT_EQ(vars.count(name), 0u) << name;
        } else {
          EXPECT_EQ(vars.count(name) ? vars.at(name) : "(absent)", value) << name;
        }
      }
    }
  }
  // Our own environment is left as it was.
  EXPECT_EQ(std::getenv("XAUTHORITY"), nullptr);
  EXPECT_STREQ(std::getenv("CAR_BROKER_PASSWORD"), "broker-secret");
  EXPECT_STREQ(std::getenv("CAR_OTHER_SETTING"), "kept");
}

TEST(ProcessEnvironment, TakenOnceUntilTakenAgain) {
  sandbox box;
  setenv("CAR_LATE_SETTING", "before", 1);
  process_env_init();
  setenv("CAR_LATE_SETTING", "after", 1);
  EXPECT_EQ(env_map(process_run({"env"}, child_output::capture).output)["CAR_LATE_SETTING"], "before");
  process_env_init();
  EXPECT_EQ(env_map(process_run({"env"}, child_output::capture).output)["CAR_LATE_SETTING"], "after");
}

TEST(StartedPrograms, EndedOnesAreReapedAtOnceHungOnesAtTheDeadlineWithWhatTheyStarted) {
  sandbox box;
  using clock = std::chrono::steady_clock;
  const std::string grandchild_pid = box.path("grandchild.pid");
  std::vector<running_child> children;
  children.push_back(process_start({"/bin/sh", "-c", "exit 3"}));
  children.push_back(process_start({"/bin/sh", "-c", "sleep 0.2"}));
  ASSERT_TRUE(children[0] && children[1]);

  // Both end long before the deadline: the wait ends with them.
  auto start = clock::now();
  process_wait_all(children, start + std::chrono::seconds(30));
  EXPECT_LT(clock::now() - start, std::chrono::seconds(10));
  for (const auto& c : children) EXPECT_FALSE(c);
  EXPECT_TRUE(cartest::child_pids().empty());

  // One hangs, with a program it started in the background: both are ended
  // at the deadline, and nothing is left behind.
  children.clear();
  children.push_back(process_start({"/bin/sh", "-c", "sleep 60 & echo $! > " + grandchild_pid + "; sleep 60"}));
  children.push_back(process_start({"/bin/sh", "-c", "true"}));
  ASSERT_TRUE(cartest::wait_until([&] { return !sandbox::read_file(grandchild_pid).empty(); }, std::chrono::seconds(10)));
  start = clock::now();
  process_wait_all(children, start + std::chrono::milliseconds(500));
  const auto waited = clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_TRUE(cartest::child_pids().empty());
  const pid_t grandchild = std::stoi(sandbox::read_file(grandchild_pid));
  EXPECT_TRUE(cartest::wait_until([&] { return !alive(grandchild); }, std::chrono::seconds(10)))
      << "the background sleep outlived its group";

  // An owner that lets a running child go ends it, at once: also one let go
  // just after its start, before the child may have made its group.
  start = clock::now();
  {
    running_child dropped = process_start({"/bin/sh", "-c", "sleep 60"});
    ASSERT_TRUE(dropped);
  }
  EXPECT_LT(clock::now() - start, std::chrono::seconds(10)) << "the owner waited for the child's own end";
  EXPECT_TRUE(cartest::child_pids().empty());
}

namespace {

// The warnings of the process runner, as the log would get them.
std::mutex s_warned_mutex;
std::vector<std::string> s_warned;  // guarded by s_warned_mutex

void keep_warning(const char* line) {
  std::lock_guard lock(s_warned_mutex);
  s_warned.emplace_back(line);
}

std::vector<std::string> take_warnings() {
  std::lock_guard lock(s_warned_mutex);
  return std::exchange(s_warned, {});
}

struct warnings_kept {
  warnings_kept() {
    take_warnings();
    process_warn_attach(keep_warning);
  }
  ~warnings_kept() { process_warn_attach(nullptr); }
};

}  // namespace

TEST(ProgramDeadlines, ScaledLikeThePausesButNeverBelowTheFloor) {
  sandbox box;
  using std::chrono::seconds;
  struct row {
    int deadline_s;
    const char* scale;
    double want_s;
  };
  const row rows[] = {
      {30, "1", 30},     // on the vehicle: as given
      {120, "0.2", 24},  // scaled like a pause
      {30, "0.01", 5},   // a test's scale: the floor
      {30, "0", 5},      //
      {1, "0.01", 1},    // shorter than the floor: as given
      {30, "2", 60},     //
  };
  for (const row& r : rows) {
    setenv("CAR_PAUSE_SCALE", r.scale, 1);
    car_settings_reload();
    EXPECT_DOUBLE_EQ(std::chrono::duration<double>(process_deadline_scaled(seconds(r.deadline_s))).count(), r.want_s)
        << r.deadline_s << " s at " << r.scale;
  }
  EXPECT_EQ(process_deadline_scaled(c_no_deadline), std::chrono::steady_clock::duration::max());
}

// A secret handed to a program goes on its standard input: all of it for a
// child that reads it (more than a socket holds at once), and for one that
// never reads, no longer than its deadline; a child that ends without reading
// is not waited for.
TEST(ProcessRun, InputReachesTheChildOnItsStandardInputWithinTheDeadline) {
  sandbox box;
  warnings_kept warnings;
  using clock = std::chrono::steady_clock;
  const std::string big = std::string(3 << 20, 'x') + "end";
  const child_result whole = process_run({"sh", "-c", "wc -c; cat"}, child_output::capture, 1 << 20, false, {},
                                         c_program_deadline, &big);
  EXPECT_TRUE(whole.exited_ok());
  EXPECT_EQ(whole.output, std::to_string(big.size()) + "\n");
  const std::string key = "line one\nline two\n";
  EXPECT_EQ(process_run({"cat"}, child_output::capture, 1 << 20, false, {}, c_program_deadline, &key).output, key);
  const std::string none;
  EXPECT_EQ(process_run({"wc", "-c"}, child_output::capture, 1 << 20, false, {}, c_program_deadline, &none).output,
            "0\n");

  auto t0 = clock::now();
  const child_result unread = process_run({"true"}, child_output::discard, 0, false, {}, c_program_deadline, &big);
  EXPECT_TRUE(unread.exited_ok());
  EXPECT_LT(clock::now() - t0, std::chrono::seconds(5));

  t0 = clock::now();
  const child_result hung =
      process_run({"sleep", "600"}, child_output::discard, 0, false, {}, program_deadline{1}, &big);
  EXPECT_TRUE(hung.timed_out);
  EXPECT_LT(clock::now() - t0, std::chrono::seconds(20));
}

// A program that hangs, with a program it started in the background, is
// killed at its deadline with everything it started; the caller sees a
// failure and what it printed before, and one warning names it and the
// deadline. A quick one is unaffected, also under the default deadline at a
// test's pause scale, where it runs longer than 30 s scaled would allow.
TEST(ProgramDeadlines, AHungProgramIsEndedWithItsGroupAtItsDeadline) {
  sandbox box;
  warnings_kept warnings;
  using clock = std::chrono::steady_clock;
  const std::string grandchild_pid = box.path("standin/grandchild.pid");
  const std::string leaves_one = "sleep 60 & echo $! > \"$CAR_STANDIN_DIR/grandchild.pid\"\n";
  struct row {
    const char* what;
    std::string script;  // the nmcli stand-in's
    program_deadline deadline;
    bool timed_out;
    const char* output;
    bool grandchild;  // the script leaves a background program
  };
  const row rows[] = {
      {"quick", "echo Home:80\n", c_program_deadline, false, "Home:80\n", false},
      {"slower than 30 s scaled, default deadline", "sleep 1; echo Home:80\n", c_program_deadline, false, "Home:80\n",
       false},
      {"hangs with a program it started", leaves_one + "echo partial\nsleep 60\n", program_deadline(2), true,
       "partial\n", true},
      {"exits, but what it started holds its output", leaves_one + "echo done\nexit 0\n", program_deadline(2), true,
       "done\n", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove(grandchild_pid);
    box.script("nmcli", r.script);
    const auto start = clock::now();
    const child_result res =
        process_run({"nmcli", "dev", "wifi"}, child_output::capture, 1 << 20, false, {}, r.deadline);
    const auto took = clock::now() - start;
    EXPECT_TRUE(res.started);
    EXPECT_EQ(res.timed_out, r.timed_out);
    EXPECT_EQ(res.exited_ok(), !r.timed_out);
    EXPECT_EQ(res.output, r.output);
    EXPECT_TRUE(cartest::child_pids().empty()) << "reaped";
    const auto warned = take_warnings();
    if (r.timed_out) {
      EXPECT_GE(took, r.deadline);
      EXPECT_LT(took, r.deadline + std::chrono::seconds(10));
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_NE(warned[0].find("nmcli"), std::string::npos) << warned[0];
      EXPECT_NE(warned[0].find("2.0 s"), std::string::npos) << warned[0];
    } else {
      EXPECT_LT(took, std::chrono::seconds(10));
      EXPECT_TRUE(warned.empty()) << warned[0];
    }
    if (r.grandchild) {
      const std::string pid_text = sandbox::read_file(grandchild_pid);
      ASSERT_FALSE(pid_text.empty());
      const pid_t grandchild = std::stoi(pid_text);
      EXPECT_TRUE(cartest::wait_until([&] { return !alive(grandchild); }, std::chrono::seconds(10)))
          << "the background sleep outlived its group";
    }
  }

  // A command line through a shell, nothing captured: the shell and what it
  // runs, the same way.
  box.script("nmcli", leaves_one + "sleep 60\n");
  std::filesystem::remove(grandchild_pid);
  const auto start = clock::now();
  const int status = process_run({"/bin/sh", "-c", "nmcli radio"}, child_output::inherit, 0, false, {},
                                  program_deadline(2)).status;
  const auto took = clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(12));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const auto warned = take_warnings();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("/bin/sh did not end"), std::string::npos) << warned[0];
  const pid_t grandchild = std::stoi(sandbox::read_file(grandchild_pid));
  EXPECT_TRUE(cartest::wait_until([&] { return !alive(grandchild); }, std::chrono::seconds(10)));
  EXPECT_TRUE(cartest::child_pids().empty());
}

// The real controller, with both secrets set, runs every kind of program it
// has (start-up, the browser watcher, the Wi-Fi check, audio, a refresh, a
// scan, a reboot): not one of them gets a secret in its environment, and the
// X authority goes to the X programs alone.
TEST(ProcessEnvironmentE2E, NoProgramOfTheControllerGetsASecret) {
  sandbox box;
  box.record_environments();
  cartest::broker b(box, "car", "broker-secret-4711");
  const std::string id = "12010100000001";
  cartest::write_device_id(box, id + "\n");
  auto env = b.env();
  env["CAR_WIFI_PASSWORD"] = "wifi-secret-4711";
  box.answer("xdotool", "101\n");
  cartest::controller car(box, env);
  car.start();
  ASSERT_TRUE(cartest::wait_until([&] { return b.subscriptions().size() == 2; }, 30s)) << car.stdout_text();
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.wait_connected());
  const std::string topic = "app2dev/" + id;
  for (const char* body : {R"({"head":{"message_type":2001},"body":{"audioLink":"a.mp3","key":"k","status":0}})",
                           R"({"head":{"message_type":2012},"body":{}})", R"({"head":{"message_type":2003},"body":{}})",
                           R"({"head":{"message_type":2011},"body":{}})"})
    ASSERT_EQ(app.publish(topic, body), MOSQ_ERR_SUCCESS);
  const std::vector<std::string> programs = {"nmcli", "ping", "pactl", "pgrep", "pkill",
                                             "su",    "sudo", "ffplay", "xdotool"};
  EXPECT_TRUE(cartest::wait_until(
      [&] {
        for (const auto& p : programs)
          if (box.environments(p).empty()) return false;
        // The search and the reload of window 101.
        return box.environments("xdotool").size() >= 2;
      },
      30s))
      << car.stdout_text();
  car.kill_now();
  for (const auto& p : programs) {
    const auto envs = box.environments(p);
    EXPECT_FALSE(envs.empty()) << p;
    for (const auto& vars : envs) {
      for (const auto& [name, value] : vars) {
        EXPECT_EQ(value.find("secret-4711"), std::string::npos) << p << ": " << name;
        EXPECT_NE(name, "CAR_BROKER_PASSWORD") << p;
        EXPECT_NE(name, "CAR_WIFI_PASSWORD") << p;
      }
      EXPECT_EQ(vars.count("CAR_HOME"), 1u) << p << " has the rest of the environment";
      const bool x_program = p == "xdotool" || p == "su";
      EXPECT_EQ(vars.count("XAUTHORITY") ? vars.at("XAUTHORITY") : "", x_program ? "/home/orangepi/.Xauthority" : "")
          << p;
    }
  }
}
