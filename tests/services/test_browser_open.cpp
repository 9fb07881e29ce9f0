// The camera page: the browser test, opening the page through su with the
// URL as one shell word, and the reload of every browser window.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/settings.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "services/browser_open.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/sandbox.h"

using namespace std::chrono_literals;
using cartest::sandbox;
using argv_t = std::vector<std::string>;

namespace {

struct browser_box {
  sandbox box;
  browser_box() {
    EXPECT_EQ(mylog_init(), 0);
    box.clear_calls();
  }
  ~browser_box() { my_log_close(); }
  bool logged(const std::string& text) const {
    return sandbox::read_file(box.home_path("log/log.log")).find(text) != std::string::npos;
  }
};

void set_device_id(const char* id) { device_topics_set(id); }

}  // namespace

TEST(Browser, RunningWhenPgrepPrintsALine) {
  struct row {
    std::string output;
    int rc;
    bool running;
  };
  const std::vector<row> rows = {{"", 1, false}, {"4242\n", 0, true}, {"1\n2\n3\n", 0, true}};
  sandbox box;
  for (const row& r : rows) {
    box.clear_calls();
    box.answer("pgrep", r.output, r.rc);
    EXPECT_EQ(is_browser_running(), r.running) << r.output;
    EXPECT_EQ(box.calls(), (std::vector<argv_t>{{"pgrep", "chromium"}}));
  }
  const std::string saved = std::getenv("PATH");
  setenv("PATH", box.path("nothing").c_str(), 1);
  EXPECT_FALSE(is_browser_running());
  setenv("PATH", saved.c_str(), 1);
}

TEST(Browser, OpensThePageThroughSuWithTheUrlAsOneWord) {
  // A base address whose query holds "&", ";" and a quote: none of them may
  // split the command the login shell reads.
  setenv("CAR_VIDEO_URL", "https://cam.test/video?room=a&x=1;b'c&dev=", 1);
  browser_box b;
  b.box.record_environments();
  set_device_id("12020300000001");
  // su runs its command through a shell, as the real one does; the browser
  // stays in the foreground for a while.
  b.box.script("su", "[ \"$1 $2 $3\" = '- orangepi -c' ] && exec /bin/sh -c \"$4\"\n");
  b.box.script("chromium-browser", "sleep 0.3\n");
  const auto start = std::chrono::steady_clock::now();
  opencamsh();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "returns when the browser has exited";

  const std::string url = "https://cam.test/video?room=a&x=1;b'c&dev=12020300000001";
  const std::string command =
      "chromium-browser --use-fake-ui-for-media-stream 'https://cam.test/video?room=a&x=1;b'\\''c&dev=12020300000001'";
  EXPECT_EQ(b.box.calls("su"), (std::vector<argv_t>{{"su", "-", "orangepi", "-c", command}}));
  EXPECT_EQ(b.box.calls("chromium-browser"),
            (std::vector<argv_t>{{"chromium-browser", "--use-fake-ui-for-media-stream", url}}));
  EXPECT_STREQ(browser_command_line(), command.c_str());
  const auto su_env = b.box.environments("su");
  ASSERT_EQ(su_env.size(), 1u);
  EXPECT_EQ(su_env[0].count("XAUTHORITY") ? su_env[0].at("XAUTHORITY") : "", "/home/orangepi/.Xauthority");
  EXPECT_TRUE(b.logged("Mode 1: 执行代码A"));
  EXPECT_TRUE(b.logged(command));
  EXPECT_TRUE(b.logged("open cam"));
}

TEST(Browser, DefaultAddressGivesTheExactCommandLine) {
  unsetenv("CAR_VIDEO_URL");
  browser_box b;
  set_device_id("12010100000009");
  EXPECT_EQ(opencamsh_china(), 0);
  EXPECT_EQ(b.box.calls(), (std::vector<argv_t>{{"su", "-", "orangepi", "-c",
                                                 "chromium-browser --use-fake-ui-for-media-stream "
                                                 "'https://127.0.0.1/video?dev=12010100000009'"}}));
}

TEST(Browser, DeviceIdWithOtherThanDigitsOpensNothing) {
  browser_box b;
  for (const char* id : {"1202a300000001", "1202 300000001", "12;reboot", "", "-1"}) {
    set_device_id(id);
    EXPECT_EQ(opencamsh_china(), 0) << id;
    EXPECT_TRUE(b.box.calls().empty()) << id;
  }
}

TEST(Browser, ReloadStartsOneChildPerWindowWithoutWaiting) {
  browser_box b;
  b.box.record_environments();
  unsetenv("XAUTHORITY");
  const std::string done = b.box.path("done_");
  // Each reload child takes three seconds, far longer than the search and the
  // starts take even on a loaded machine or the emulator; a line that is not
  // a window ID never reaches the shell.
  b.box.script("xdotool",
               "if [ \"$1\" = search ]; then printf '123\\n4567\\n1;touch " + done + "x\\n'; exit 0; fi\n"
               "sleep 3; touch '" + done + "'\"$3\"\n");
  const auto start = std::chrono::steady_clock::now();
  refresh_cam();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(cartest::wait_until([&] { return b.logged("刷新成功"); }, 5s));
  EXPECT_FALSE(sandbox::exists(done + "123")) << "the search did not wait for the reloads";
  ASSERT_TRUE(cartest::wait_until([&] { return sandbox::exists(done + "123") && sandbox::exists(done + "4567"); },
                                  10s));
  ASSERT_TRUE(cartest::wait_until([] { return cartest::child_pids().empty(); }, 5s)) << "all reaped";
  auto calls = b.box.calls("xdotool");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (argv_t{"xdotool", "search", "--class", "chromium-browser"}));
  std::sort(calls.begin() + 1, calls.end());
  EXPECT_EQ(calls[1], (argv_t{"xdotool", "windowactivate", "--sync", "123", "key", "Ctrl+r"}));
  EXPECT_EQ(calls[2], (argv_t{"xdotool", "windowactivate", "--sync", "4567", "key", "Ctrl+r"}));
  EXPECT_FALSE(sandbox::exists(done + "x"));
  // The X authority reaches the X tools in their own environment; this
  // process's environment is not touched.
  const auto envs = b.box.environments("xdotool");
  ASSERT_EQ(envs.size(), 3u);
  for (const auto& env : envs) EXPECT_EQ(env.count("XAUTHORITY") ? env.at("XAUTHORITY") : "", "/home/orangepi/.Xauthority");
  EXPECT_EQ(std::getenv("XAUTHORITY"), nullptr);
}

// Every window the search lists is reloaded, up to a bound no browser
// reaches (64); past it the rest are left out with one warning.
TEST(Browser, ReloadReachesEveryWindowUpToTheBound) {
  struct row {
    int windows;    // listed by the search
    int activated;  // reload children
    bool warned;
  };
  const std::vector<row> rows = {{6, 6, false}, {64, 64, false}, {70, 64, true}};
  browser_box b;
  int runs = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.windows);
    b.box.clear_calls();
    b.box.script("xdotool", "if [ \"$1\" = search ]; then for i in $(seq 1 " + std::to_string(r.windows) +
                                "); do echo $((90000000 + i)); done; exit 0; fi\n");
    const auto lines_before = cartest::read_lines(b.box.home_path("log/log.log")).size();
    refresh_cam();
    ++runs;
    ASSERT_TRUE(cartest::wait_until(
        [&] {
          size_t done = 0;
          for (const auto& line : cartest::read_lines(b.box.home_path("log/log.log")))
            done += line.find("刷新成功") != std::string::npos;
          // Logged once every child has started; none left: all have run.
          return done == static_cast<size_t>(runs) && cartest::child_pids().empty();
        },
        20s));
    EXPECT_EQ(b.box.calls("xdotool").size(), 1u + r.activated);
    std::vector<std::string> activated;
    for (const auto& c : b.box.calls("xdotool")) {
      if (c[1] == "search") continue;
      ASSERT_EQ(c.size(), 6u);
      EXPECT_EQ(c[1], "windowactivate");
      activated.push_back(c[3]);
    }
    std::sort(activated.begin(), activated.end());
    std::vector<std::string> want;
    for (int i = 1; i <= r.activated; ++i) want.push_back(std::to_string(90000000 + i));
    EXPECT_EQ(activated, want) << "the first windows of the list, each once";
    const auto lines = cartest::read_lines(b.box.home_path("log/log.log"));
    size_t warnings = 0;
    for (size_t i = lines_before; i < lines.size(); ++i)
      warnings += lines[i].find("[WARN]") != std::string::npos && lines[i].find("64") != std::string::npos;
    EXPECT_EQ(warnings, r.warned ? 1u : 0u);
  }
}

// Window activations that never complete: refreshes asked for meanwhile, from
// two threads, all return at once and are merged into a single further run;
// the hung reload children are ended at the time limit, and the process holds
// no more than one refresh thread and one refresh's children at any moment.
TEST(Browser, RefreshesDuringAHungOneAreMergedIntoOneMoreRun) {
  browser_box b;
  b.box.script("xdotool",
               "if [ \"$1\" = search ]; then printf '1\\n2\\n3\\n4\\n5\\n6\\n7\\n8\\n'; exit 0; fi\n"
               "exec sleep 60\n");
  // A thread started and joined first, so that a sanitizer's helper thread
  // (started with the first thread) is counted before.
  std::thread([] {}).join();
  const bool count_threads = !cartest::under_emulator();
  const int threads_before = cartest::thread_count();
  const auto start = std::chrono::steady_clock::now();
  refresh_cam();
  ASSERT_TRUE(cartest::wait_until([&] { return b.box.calls("xdotool").size() == 9; }, 5s))
      << "one search and reloads of all eight windows";
  auto flood = [] {
    for (int i = 0; i < 75; ++i) refresh_cam();
  };
  std::thread other(flood);
  flood();
  other.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "no caller waited for the hung reloads";

  int most_threads = 0;
  size_t most_children = 0;
  const auto searches = [&] {
    const auto calls = b.box.calls("xdotool");
    return std::count_if(calls.begin(), calls.end(), [](const argv_t& c) { return c[1] == "search"; });
  };
  // The first run ends at its 5 s limit; then exactly one more run follows,
  // and after its own limit nothing is left.
  const bool second = cartest::wait_until(
      [&] {
        most_threads = std::max(most_threads, cartest::thread_count());
        most_children = std::max(most_children, cartest::child_pids().size());
        return searches() == 2;
      },
      20s);
  EXPECT_TRUE(second);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms) << "the hung reloads had their 5 s";
  ASSERT_TRUE(cartest::wait_until(
      [&] {
        most_threads = std::max(most_threads, cartest::thread_count());
        most_children = std::max(most_children, cartest::child_pids().size());
        return cartest::child_pids().empty() && (!count_threads || cartest::thread_count() == threads_before);
      },
      20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(searches(), 2) << "two runs: the first and the merged one";
  EXPECT_EQ(b.box.calls("xdotool").size(), 18u);
  if (count_threads) {
    EXPECT_LE(most_threads, threads_before + 1);
  }
  EXPECT_LE(most_children, 8u);
  int logged = 0;
  for (const auto& line : cartest::read_lines(b.box.home_path("log/log.log")))
    logged += line.find("刷新成功") != std::string::npos;
  EXPECT_EQ(logged, 2);
}

TEST(Browser, ReloadWithoutWindowsStartsNothing) {
  browser_box b;
  b.box.answer("xdotool", "", 1);
  refresh_cam();
  ASSERT_TRUE(cartest::wait_until([&] { return b.logged("刷新成功"); }, 5s));
  EXPECT_EQ(b.box.calls(), (std::vector<argv_t>{{"xdotool", "search", "--class", "chromium-browser"}}));
}

TEST(BrowserE2E, WatcherInTheControllerKeepsThePageOpen) {
  sandbox box;
  cartest::write_device_id(box, "12020300000001\n");
  // The browser stays up for a moment each time; pgrep sees none.
  box.script("chromium-browser", "sleep 0.2\n");
  box.script("su", "[ \"$1 $2 $3\" = '- orangepi -c' ] && exec /bin/sh -c \"$4\"\n");
  cartest::controller car(box);
  car.start();
  const argv_t page = {"chromium-browser", "--use-fake-ui-for-media-stream", "https://127.0.0.1/video?dev=12020300000001"};
  // Reopened after each exit.
  EXPECT_TRUE(cartest::wait_until([&] { return box.calls("chromium-browser").size() >= 2; }, 20s)) << car.stdout_text();
  car.kill_now();
  for (const auto& c : box.calls("chromium-browser")) EXPECT_EQ(c, page);
  const auto pkills = box.calls("pkill");
  ASSERT_FALSE(pkills.empty());
  EXPECT_EQ(pkills.front(), (argv_t{"pkill", "chromium"}));
  EXPECT_FALSE(box.calls("pgrep").empty());
}

// The flood of the field: 150 refresh messages while the browser's windows
// cannot be activated. The real controller keeps a small, fixed number of
// threads and children throughout and carries out two refreshes: the first
// and the one the other 149 were merged into.
TEST(BrowserE2E, RefreshFloodWithHungActivationsStaysBounded) {
  sandbox box;
  cartest::broker b(box);
  const std::string id = "12010100000001";
  cartest::write_device_id(box, id + "\n");
  box.script("xdotool",
             "if [ \"$1\" = search ]; then printf '101\\n102\\n103\\n'; exit 0; fi\n"
             "exec sleep 60\n");
  box.script("su", "exec sleep 30\n");  // the page stays open
  cartest::controller car(box, b.env());
  car.start();
  ASSERT_TRUE(cartest::wait_until([&] { return b.subscriptions().size() == 2; }, 30s)) << car.stdout_text();
  ASSERT_TRUE(cartest::wait_until([&] { return !box.calls("su").empty(); }, 30s));
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.wait_connected());
  for (int i = 0; i < 150; ++i)
    ASSERT_EQ(app.publish("app2dev/" + id, R"({"head":{"message_type":2012},"body":{}})"), MOSQ_ERR_SUCCESS);

  int most_threads = 0;
  size_t most_children = 0;
  const auto sample = [&] {
    most_threads = std::max(most_threads, cartest::thread_count(car.pid()));
    most_children = std::max(most_children, cartest::child_pids(car.pid()).size());
  };
  const auto searches = [&] {
    const auto calls = box.calls("xdotool");
    return std::count_if(calls.begin(), calls.end(), [](const argv_t& c) { return c[1] == "search"; });
  };
  EXPECT_TRUE(cartest::wait_until(
      [&] {
        sample();
        return searches() == 2;
      },
      30s));
  // The merged run's activations hang as well, and end at their limit.
  EXPECT_TRUE(cartest::wait_until(
      [&] {
        sample();
        return cartest::child_pids(car.pid()).size() <= 1;  // the browser's su alone
      },
      30s));
  std::this_thread::sleep_for(500ms);
  car.kill_now();
  EXPECT_EQ(searches(), 2);
  EXPECT_LE(most_threads, 16);
  EXPECT_LE(most_children, 8u);
  std::printf("most threads %d, most children %zu\n", most_threads, most_children);
}

// The display probe asks xdotool as the browser's own command would run,
// through su's login shell; only a failing xdotool means "no display".
TEST(Browser, DisplayProbeTellsNoDisplayFromNoProbe) {
  struct row {
    const char* su_body;  // the stand-in su
    display_state want;
  };
  const std::vector<row> rows = {
      {"exit 0\n", display_state::usable},
      {"echo \"Error: Can't open display: :0\" >&2; exit 1\n", display_state::unusable},
      {"exit 127\n", display_state::unknown},  // the login shell found no xdotool
      {"kill -TERM $$\n", display_state::unknown},
  };
  sandbox box;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.su_body);
    box.clear_calls();
    box.script("su", r.su_body);
    EXPECT_EQ(browser_display_probe(), r.want);
    EXPECT_EQ(box.calls(), (std::vector<argv_t>{{"su", "-", "orangepi", "-c", "xdotool getdisplaygeometry"}}));
  }
  const std::string saved = std::getenv("PATH");
  setenv("PATH", box.path("nothing").c_str(), 1);
  EXPECT_EQ(browser_display_probe(), display_state::unknown);
  setenv("PATH", saved.c_str(), 1);
}

TEST(Browser, ReopenPauseGrowsAfterEarlyEndsAndFallsBackAfterASettledRun) {
  struct row {
    const char* scale;
    std::chrono::milliseconds ran;
    int step;  // before
    int next;
    std::chrono::milliseconds pause;  // after the next step
  };
  const std::vector<row> rows = {
      {"1", 0ms, 0, 1, 1200ms},        {"1", 19999ms, 1, 2, 2200ms},  {"1", 5s, 2, 3, 4200ms},
      {"1", 1s, 3, 4, 8200ms},         {"1", 1s, 4, 5, 16200ms},      {"1", 1s, 5, 6, 30200ms},
      {"1", 1s, 6, 6, 30200ms},        {"1", 20s, 6, 0, 200ms},       {"1", 3600s, 0, 0, 200ms},
      {"0.01", 199ms, 0, 1, 210ms},    {"0.01", 1s, 6, 0, 200ms},     {"0.01", 100ms, 5, 6, 500ms},
      {"0", 0ms, 3, 0, 200ms},  // no scale: every run counts as settled
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.scale) + " " + std::to_string(r.ran.count()) + " ms, step " + std::to_string(r.step));
    setenv("CAR_PAUSE_SCALE", r.scale, 1);
    car_settings_reload();
    EXPECT_EQ(browser_reopen_step(r.ran, r.step), r.next);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(browser_reopen_pause(r.next)), r.pause);
  }
}
