// Another user of the board, as it would hunt for secrets: an ordinary
// account (an unused uid, taken the way setpriv takes it) reads every
// program's command line and environment under /proc, over and over, while
// the real controller joins its default network at start-up, carries out a
// Wi-Fi change and plays an audio link with a token. It sees the programs
// (its sightings prove it was looking) and none of the secrets; the keys and
// the link reached the programs all the same, on their standard input; the
// log and the black box hold none of them, and the operator's reply carries
// the link as it was sent.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "tests/services/wifi_test_util.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"

using namespace std::chrono_literals;
using namespace wifitest;

namespace {

const std::string c_id = "12020300000001";
// Each secret this test's own: the watcher sees every program of the
// machine, other tests' among them.
const std::string c_default_key = "dflt-K3y-0815";  // CAR_WIFI_PASSWORD
const std::string c_change_key = "chg-K3y-4711";    // the key of "New"
const std::string c_networks = "Dead\tdeadpw\t0\ntolvo\t" + c_default_key + "\t1\nNew\t" + c_change_key + "\t1\n";
const std::string c_token = "tok-Zx81q";
const std::string c_login_key = "pw-Q7v";
const std::string c_link = "https://fleet:" + c_login_key + "@media.test/a.mp3?token=" + c_token;

// What a join and a playback take: long enough for a watcher to find them.
constexpr char c_slow_join[] = "case \" $* \" in *\" connect \"*) sleep 1 ;; esac\n";
constexpr char c_slow_player[] = "IFS= read -r link; sleep 1; exit 0\n";

// A uid no account has.
uid_t unused_uid() {
  for (uid_t u = 61000; u < 65000; ++u)
    if (getpwuid(u) == nullptr && getgrgid(u) == nullptr) return u;
  return 0;
}

std::string read_proc_file(const std::string& path, bool* readable) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  *readable = fd >= 0;
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

// The watcher: a child of this process, forked while it has one thread, that
// gives up root for the uid before it looks. It scans until the stop pipe
// closes, then writes what it found to the result pipe: "uid <n>", "scans
// <n>", "environs <n>" (read, other than its own), "seen <command line>" for
// each join and playback, "SECRET <secret> in <file>: <text>".
class watcher {
 public:
  watcher(uid_t uid, std::vector<std::string> secrets) {
    int stop[2], result[2];
    if (pipe2(stop, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(stop[1]);
      close(result[0]);
      _exit(run(uid, secrets, stop[0], result[1]));
    }
    close(stop[0]);
    close(result[1]);
    stop_ = stop[1];
    result_ = result[0];
  }
  ~watcher() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stop_ >= 0) close(stop_);
    if (result_ >= 0) close(result_);
  }
  bool started() const { return pid_ > 0; }
  // Ends the watch; its report, one line each.
  std::vector<std::string> finish() {
    close(stop_);
    stop_ = -1;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(result_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  static int run(uid_t uid, const std::vector<std::string>& secrets, int stop, int result) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return 1;
    if (geteuid() != uid || getuid() != uid) return 1;
    const std::string self = std::to_string(getpid());
    std::set<std::string> seen, found;
    long scans = 0, environs = 0;
    for (;;) {
      pollfd p{stop, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) break;
      DIR* proc = opendir("/proc");
      if (proc == nullptr) return 1;
      while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || self == e->d_name) continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        for (const char* file : {"cmdline", "environ"}) {
          bool readable = false;
          const std::string text = read_proc_file(dir + "/" + file, &readable);
          if (!readable) continue;
          if (file[0] == 'e') ++environs;
          if (file[0] == 'c' && (text.find(" connect ") != std::string::npos || text.find("pipe:0") != std::string::npos))
            seen.insert(text);
          for (const auto& s : secrets)
            if (text.find(s) != std::string::npos) found.insert("SECRET " + s + " in " + dir + "/" + file + ": " + text);
        }
      }
      closedir(proc);
      ++scans;
      usleep(1000);
    }
    std::string out = "uid " + std::to_string(geteuid()) + "\nscans " + std::to_string(scans) + "\nenvirons " +
                      std::to_string(environs) + "\n";
    for (const auto& s : seen) out += "seen " + s + "\n";
    for (const auto& f : found) out += f + "\n";
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = write(result, out.data() + done, out.size() - done);
      if (n <= 0) return 1;
      done += static_cast<size_t>(n);
    }
    return 0;
  }

  pid_t pid_ = -1;
  int stop_ = -1, result_ = -1;
};

bool any_line(const std::vector<std::string>& lines, const std::string& prefix, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind(prefix, 0) == 0 && l.find(text) != std::string::npos;
  });
}

}  // namespace

TEST(SecretWatchE2E, AnotherUserSeesNoKeyNorTokenThroughAJoinAChangeAndAPlayback) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to watch as another user (an unused uid)";
  const uid_t uid = unused_uid();
  if (uid == 0) GTEST_SKIP() << "no unused uid between 61000 and 65000 to watch as";

  // On "Dead", without internet: the start-up check joins the default network.
  fake_nm nm("Dead", c_networks, "", false);
  nm.box.script("nmcli", std::string(c_slow_join) + c_fake_nmcli);
  nm.box.script("ffplay", c_slow_player);
  cartest::broker b(nm.box);
  cartest::write_device_id(nm.box, c_id + "\n");

  const std::vector<std::string> secrets = {c_default_key, c_change_key, c_token, c_login_key};
  // Forked before this process starts any thread (the clients below do).
  watcher watch(uid, secrets);
  ASSERT_TRUE(watch.started());

  // Every stand-in writes down the environment it was given: another user
  // cannot read a root program's environment at all, the programs can.
  nm.box.record_environments();
  auto env = b.env();
  env["CAR_WIFI_PASSWORD"] = c_default_key;
  cartest::controller car(nm.box, env);
  car.start();
  ASSERT_TRUE(cartest::wait_until([&] { return b.subscriptions().size() == 2; }, 30s)) << car.stdout_text();
  ASSERT_TRUE(cartest::wait_until([&] { return !nm.box.inputs("nmcli").empty(); }, 30s)) << "no start-up join";
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe(c_id));

  ASSERT_EQ(app.publish("app2dev/" + c_id, R"({"head":{"message_type":2004},"body":{"wifi_ssid":"New","wifi_password":")" +
                                               c_change_key + R"("}})"),
            MOSQ_ERR_SUCCESS);
  ASSERT_TRUE(cartest::wait_until([&] { return nm.box.inputs("nmcli").size() >= 2; }, 30s)) << "no join for the change";
  ASSERT_TRUE(car.wait_log("重启成功", 30s));

  ASSERT_EQ(app.publish("app2dev/" + c_id, R"({"head":{"message_type":2001},"body":{"audioLink":")" + c_link +
                                               R"(","key":"k1","status":0,"volume":1}})"),
            MOSQ_ERR_SUCCESS);
  // The operator's reply has the link as it was sent.
  EXPECT_TRUE(app.wait_for(
      [&](const auto& ms) {
        return std::any_of(ms.begin(), ms.end(), [&](const auto& m) {
          return m.payload.find("\"message_type\":3001") != std::string::npos &&
                 m.payload.find("\"audioLink\":\"" + c_link + "\"") != std::string::npos;
        });
      },
      30s));
  const std::vector<std::string> report = watch.finish();
  car.signal(SIGTERM);
  EXPECT_EQ(car.wait_exit(10s), 0);

  // It was another user, it looked many times, and it saw every program
  // that was handed a secret.
  ASSERT_FALSE(report.empty()) << "the watcher could not give up root";
  EXPECT_EQ(report[0], "uid " + std::to_string(uid));
  EXPECT_TRUE(any_line(report, "seen ", "nmcli --ask dev wifi connect tolvo")) << testing::PrintToString(report);
  EXPECT_TRUE(any_line(report, "seen ", "nmcli --ask dev wifi connect New")) << testing::PrintToString(report);
  EXPECT_TRUE(any_line(report, "seen ", "ffplay")) << testing::PrintToString(report);
  EXPECT_FALSE(any_line(report, "SECRET", "")) << testing::PrintToString(report);

  // No program's environment held one either.
  const auto envs = nm.box.environments();
  EXPECT_GE(envs.size(), 5u);
  for (const auto& env : envs)
    for (const auto& [name, value] : env)
      for (const auto& s : secrets) EXPECT_EQ(value.find(s), std::string::npos) << name;

  // The secrets reached the programs, another way.
  EXPECT_EQ(nm.box.inputs("nmcli"), (std::vector<std::string>{c_default_key, c_change_key}));
  EXPECT_EQ(nm.box.inputs("ffplay"), (std::vector<std::string>{c_link}));
  // Neither the log nor the black box holds one; the box has the link masked.
  const std::string log = sandbox::read_file(car.log_path());
  const std::string ring = sandbox::read_file(nm.box.home_path("blackbox/ring.bin"));
  for (const auto& s : secrets) {
    EXPECT_EQ(log.find(s), std::string::npos) << s;
    EXPECT_EQ(ring.find(s), std::string::npos) << s;
  }
  EXPECT_NE(log.find("https://***@media.test/a.mp3?***"), std::string::npos);
  EXPECT_NE(ring.find("https://***@media.test/a.mp3?***"), std::string::npos);
}
