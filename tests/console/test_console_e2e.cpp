// The bench console end to end: the demo's broker, tank and console, and the
// page in a real headless Chromium. Holding the forward key drives the tank
// (on the page and in the board's trace) for as long as it is held; letting
// go leaves the stop to the vehicle's watchdog, which the page shows; the
// heartbeat's voltage is plotted; a Wi-Fi scan's result is listed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/controller.h"
#include "tests/support/sandbox.h"
#include "tests/support/webdriver.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string c_tank = "12020300000001";

// scripts/demo.py --no-script as a child, its standard output read line by
// line; ended with SIGTERM, which the demo takes as Ctrl-C and cleans up.
class demo {
 public:
  demo() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string script = std::string(CAR_SOURCE_DIR) + "/scripts/demo.py";
    const std::string car = cartest::master_path();
    std::vector<std::string> args = {"python3", script, "--no-script", "--car", car, "--console", CAR_CONSOLE_PATH};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      FILE* f = fdopen(fd, "r");
      char* line = nullptr;
      size_t cap = 0;
      ssize_t n;
      while (f != nullptr && (n = getline(&line, &cap, f)) > 0) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line, static_cast<size_t>(n) - (line[n - 1] == '\n' ? 1 : 0));
        changed_.notify_all();
      }
      free(line);
      if (f != nullptr) fclose(f);
    });
  }
  ~demo() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // The first match of the pattern's group 1 in a line, waiting for it.
  std::string wait_match(const std::string& pattern, std::chrono::milliseconds timeout) {
    const std::regex re(pattern);
    std::unique_lock lock(mutex_);
    std::string found;
    changed_.wait_for(lock, timeout, [&] {
      for (const std::string& l : lines_) {
        std::smatch m;
        if (std::regex_search(l, m, re)) {
          found = m[1];
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// Index of the last trace line with that call, from a given line on; -1 when none.
long last_line(const std::vector<std::string>& trace, const std::string& call, size_t from = 0) {
  for (size_t i = trace.size(); i > from; --i) {
    if (trace[i - 1].find(call) != std::string::npos && trace[i - 1].size() == trace[i - 1].find(call) + call.size()) {
      return static_cast<long>(i - 1);
    }
  }
  return -1;
}

std::string output_value(int pin) {
  return "(document.querySelector('#outputs [data-pin=\"" + std::to_string(pin) + "\"] .value') || {}).textContent";
}

TEST(ConsoleE2E, HoldingForwardDrivesTheTankAndLettingGoLeavesTheStopToTheWatchdog) {
  std::string why;
  if (!cartest::browser_available(&why)) GTEST_SKIP() << why;
  cartest::sandbox box;  // the demo runs everything in a directory of its own; this keeps PATH safe
  demo d;
  const std::string url = d.wait_match(R"(^console: (http://127\.0\.0\.1:[0-9]+/\?key=[0-9a-f]{32})$)", 60s);
  const std::string trace = d.wait_match(R"(GPIO trace: (\S+))", 10s);
  ASSERT_FALSE(url.empty()) << "the demo printed no console address";
  ASSERT_FALSE(trace.empty());

  cartest::browser page;
  page.open(url);
  ASSERT_TRUE(page.wait_for("document.querySelector('#vehicles [data-device=\"" + c_tank + "\"].selected')", 30s));
  // The demo's battery stands at 12.0 V; the first heartbeat comes a few seconds after start-up.
  ASSERT_TRUE(page.wait_for("Number(document.querySelector('#voltage-plot').dataset.points) >= 1 && "
                            "document.querySelector('#voltage-plot').dataset.last === '12.00'",
                            60s));
  EXPECT_EQ(page.text("#hb-voltage"), "12.00 V");
  ASSERT_TRUE(page.wait_for(output_value(21) + " === '75'", 30s));

  // Forward, val 100: the tank writes 83 to its left track and 67 to its right.
  page.key_down(cartest::c_key_arrow_up);
  EXPECT_TRUE(page.wait_for(output_value(21) + " === '83' && " + output_value(2) + " === '67'", 10s));
  EXPECT_TRUE(page.wait_for("document.querySelector('#motion').textContent === 'driving'", 5s));
  const long first_drive = last_line(lines_of(trace), "pwmWrite 21 83");
  ASSERT_GE(first_drive, 0) << "the trace shows no drive";
  // Held for two seconds, four times the watchdog's half second: the page's
  // repeats keep it driving, with no stop in between.
  std::this_thread::sleep_for(2s);
  const char* shot = std::getenv("CAR_CONSOLE_SCREENSHOT");
  EXPECT_TRUE(page.screenshot(shot != nullptr && *shot != '\0' ? shot : box.path("console.png")));
  const std::vector<std::string> held = lines_of(trace);
  EXPECT_EQ(last_line(held, "pwmWrite 21 75", static_cast<size_t>(first_drive)), -1)
      << "the tank stopped while the key was held";

  page.key_up(cartest::c_key_arrow_up);
  EXPECT_TRUE(page.wait_for(output_value(21) + " === '75' && " + output_value(2) + " === '75'", 5s));
  EXPECT_TRUE(page.wait_for("document.querySelector('#motion').textContent === 'at rest'", 5s));
  EXPECT_TRUE(page.wait_for("/watchdog stop \\d+ ms after the last command/.test("
                            "document.querySelector('#watchdog').textContent)",
                            5s))
      << page.text("#watchdog");
  const std::vector<std::string> after = lines_of(trace);
  EXPECT_GT(last_line(after, "pwmWrite 21 75"), last_line(after, "pwmWrite 21 83")) << "no stop in the trace";

  // The page draws the tank from the program's own model list: its outputs by
  // function, and the tank controls, whose fire key switches the output named
  // the gun (the 0203's gun duty is 38).
  EXPECT_EQ(page.text("#outputs [data-pin=\"21\"] .name"), "left track");
  EXPECT_EQ(page.text("#outputs [data-pin=\"27\"] .name"), "gun");
  EXPECT_TRUE(page.wait_for("!document.querySelector('#tank-controls').hidden", 5s));
  page.key_down(cartest::c_key_space);
  EXPECT_TRUE(cartest::wait_until([&] { return last_line(lines_of(trace), "softPwmWrite 27 38") >= 0; }, 10s))
      << "the fire key reached no gun";
  page.key_up(cartest::c_key_space);
  EXPECT_TRUE(page.wait_for("!document.querySelector('#fire').classList.contains('held')", 5s));

  // A request from the page, and the vehicle's reply shown as it arrives.
  page.click("#scan-wifi");
  EXPECT_TRUE(page.wait_for("document.querySelector('#replies [data-type=\"3003\"]')", 20s));
}

}  // namespace
