// The camera page: the browser test, opening the page through su with the
// URL as one shell word, and the reload of every browser window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "services/browser_open.h"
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

void set_device_id(const char* id) { std::snprintf(g_pure_topic, sizeof g_pure_topic, "%s", id); }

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
  EXPECT_STREQ(gwebcam, command.c_str());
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
  setenv("XAUTHORITY", "/somewhere/else", 1);
  const std::string done = b.box.path("done_");
  // Each reload child takes a second; a line that is not a window ID never
  // reaches the shell.
  b.box.script("xdotool",
               "if [ \"$1\" = search ]; then printf '123\\n4567\\n1;touch " + done + "x\\n'; exit 0; fi\n"
               "sleep 1; touch '" + done + "'\"$3\"\n");
  const auto start = std::chrono::steady_clock::now();
  refresh_cam();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_FALSE(sandbox::exists(done + "123"));
  EXPECT_STREQ(std::getenv("XAUTHORITY"), "/home/orangepi/.Xauthority");
  EXPECT_TRUE(b.logged("刷新成功"));
  ASSERT_TRUE(cartest::wait_until([&] { return sandbox::exists(done + "123") && sandbox::exists(done + "4567"); },
                                  5s));
  auto calls = b.box.calls("xdotool");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (argv_t{"xdotool", "search", "--class", "chromium-browser"}));
  std::sort(calls.begin() + 1, calls.end());
  EXPECT_EQ(calls[1], (argv_t{"xdotool", "windowactivate", "--sync", "123", "key", "Ctrl+r"}));
  EXPECT_EQ(calls[2], (argv_t{"xdotool", "windowactivate", "--sync", "4567", "key", "Ctrl+r"}));
  EXPECT_FALSE(sandbox::exists(done + "x"));
}

TEST(Browser, ReloadWithoutWindowsStartsNothing) {
  browser_box b;
  b.box.answer("xdotool", "", 1);
  refresh_cam();
  EXPECT_EQ(b.box.calls(), (std::vector<argv_t>{{"xdotool", "search", "--class", "chromium-browser"}}));
  EXPECT_TRUE(b.logged("刷新成功"));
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
