#include "services/browser_open.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/privileged.h"
#include "common/process_run.h"
#include "common/settings.h"
#include "common/service_thread.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"

namespace {

char s_browser_command[2048];  // watcher thread only

// The desktop user's X authority, for the programs that talk to its display
// (the browser, xdotool); given to each of them, not to the process.
const child_env c_x_env = {c_desktop_xauthority};

// A browser shows a few windows (xdotool finds the hidden helper windows
// too), every one of which is reloaded. The bound is far above that and only
// keeps a search gone wrong from starting programs without end: one refresh
// starts at most this many, and a list cut there says so in the log.
constexpr size_t c_refresh_max_windows = 64;

// The watcher's growing pause after browsers that ended early, in seconds on
// top of its 200 ms; the first step is the plain 200 ms.
constexpr int c_reopen_backoff_s[] = {0, 1, 2, 4, 8, 16, 30};
constexpr int c_reopen_last_step = static_cast<int>(std::size(c_reopen_backoff_s)) - 1;

// While the display is not usable the watcher asks again this often (a login
// shell and xdotool, far lighter than a browser start); the page then opens
// within about this much of the display coming up.
constexpr auto c_display_probe_every = std::chrono::milliseconds(250);
// The command the probe runs as the desktop user: fixed, no outside text.
constexpr char c_display_probe_command[] = "xdotool getdisplaygeometry";

// At most one refresh runs; requests that arrive meanwhile are merged into
// one more run after it. Never destroyed: the refresh thread is detached,
// and may still notify while the process exits.
struct refresh_state {
  std::mutex lock;
  std::condition_variable done;  // a run of refreshes has ended
  bool running = false;          // guarded by lock, as again
  bool again = false;
};
refresh_state& s_refresh = *new refresh_state;

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void opencamsh() {
  my_zlog_info("Mode 1: 执行代码A");
  opencamsh_china();
}

int opencamsh_china() {
  const std::string id = mqtt_topic_pure_number();
  if (!all_digits(id)) {
    my_zlog_error("设备ID不全是数字，不打开摄像头页面");
    return 0;
  }
  // The command line is read by the login shell of su: the URL is one quoted
  // word, so nothing in the configured base address (an "&" in its query,
  // say) can end the command or start another.
  const std::string url = car_settings_get().video_url + id;
  const std::string command = "chromium-browser --use-fake-ui-for-media-stream " + shell_quote(url);
  std::snprintf(s_browser_command, sizeof s_browser_command, "%s", command.c_str());
  // Stays here while the page is shown: the browser keeps its command in the
  // foreground until it exits, so it has no deadline. Its exit status tells
  // nothing useful.
  process_run(as_desktop_user(command, c_no_deadline), child_output::inherit, 0, false, c_x_env, c_no_deadline);
  my_zlog_debug("%s", command.c_str());
  my_zlog_debug("open cam");
  return 0;
}

const char* browser_command_line() { return s_browser_command; }

bool is_browser_running() {
  child_result r = process_run(on_desktop({"pgrep", "chromium"}), child_output::capture, 15, true);
  return r.started && !r.output.empty();
}

int browser_reopen_step(std::chrono::steady_clock::duration ran, int step) {
  const std::chrono::duration<double> settled(c_browser_settled_s * car_settings_get().pause_scale);
  if (ran >= settled) return 0;
  return std::min(std::max(step, 0) + 1, c_reopen_last_step);
}

std::chrono::nanoseconds browser_reopen_pause(int step) {
  step = std::clamp(step, 0, c_reopen_last_step);
  const std::chrono::duration<double> backoff(c_reopen_backoff_s[step] * car_settings_get().pause_scale);
  return std::chrono::milliseconds(200) + std::chrono::duration_cast<std::chrono::nanoseconds>(backoff);
}

display_state browser_display_probe() {
  // Through su like the browser, so that it meets the display with the
  // browser's own environment (the desktop user's login shell sets it).
  const child_result r =
      process_run(as_desktop_user(c_display_probe_command), child_output::discard, 0, false, c_x_env);
  if (!r.started || !WIFEXITED(r.status)) return display_state::unknown;
  switch (WEXITSTATUS(r.status)) {
    case 0: return display_state::usable;
    case 126:
    case 127: return display_state::unknown;  // the shell found no xdotool to run
    default: return display_state::unusable;
  }
}

void browser_reopen_wait(std::chrono::steady_clock::duration ran, int& step) {
  const std::chrono::duration<double> settled(c_browser_settled_s * car_settings_get().pause_scale);
  if (ran < settled && browser_display_probe() == display_state::unusable) {
    // Not the browser's fault: no step up. A probe that is wrong for good
    // (it fails where the browser would not) costs at most the longest pause.
    my_zlog_info("显示尚不可用，等待显示就绪后再打开摄像头页面");
    const auto start = std::chrono::steady_clock::now();
    const auto give_up = start + browser_reopen_pause(c_reopen_last_step);
    display_state display = display_state::unusable;
    while (display == display_state::unusable && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(c_display_probe_every);
      display = browser_display_probe();
    }
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    my_zlog_info("显示%s，等待了 %.1f 秒", display == display_state::unusable ? "仍不可用" : "已可用", waited.count());
    return;
  }
  step = browser_reopen_step(ran, step);
  std::this_thread::sleep_for(browser_reopen_pause(step));
}

namespace {

// One refresh: reload every window found and wait, up to the time limit, for
// the reload children.
void refresh_once() {
  const auto deadline = std::chrono::steady_clock::now() + c_refresh_time_limit;
  // One window ID per line of up to 31 characters: no more than the windows
  // taken below and one more (to tell a cut list) is read.
  child_result search = process_run(on_desktop({"xdotool", "search", "--class", "chromium-browser"}), child_output::capture,
                                    (c_refresh_max_windows + 1) * 32, false, c_x_env);
  if (!search.started) {
    std::fprintf(stderr, "Failed to execute search command: %s\n", std::strerror(errno));
    return;
  }
  std::vector<running_child> children;
  size_t taken = 0;
  size_t pos = 0;
  const std::string& out = search.output;
  while (pos < out.size()) {
    // One window ID per line, read in pieces of at most 31 characters.
    size_t end = out.find('\n', pos);
    end = end == std::string::npos ? out.size() : end + 1;
    if (end - pos > 31) end = pos + 31;
    std::string window = out.substr(pos, end - pos);
    pos = end;
    while (!window.empty() && (window.back() == '\n' || window.back() == '\r')) window.pop_back();
    // xdotool prints decimal window IDs; anything else goes nowhere near the shell.
    if (!all_digits(window)) continue;
    if (taken == c_refresh_max_windows) {
      my_zlog_warn("窗口超过 %zu 个，只刷新前 %zu 个", c_refresh_max_windows, c_refresh_max_windows);
      break;
    }
    ++taken;
    const std::string command = "xdotool windowactivate --sync " + window + " key Ctrl+r";
    running_child child = process_start(
        on_desktop({"xdotool", "windowactivate", "--sync", window, "key", "Ctrl+r"},
                   std::chrono::ceil<program_deadline>(c_refresh_time_limit)),
        c_x_env);
    if (child) {
      std::printf("Executing in child process: %s\n", command.c_str());
      children.push_back(std::move(child));
    } else {
      std::fprintf(stderr, "Failed to fork: %s\n", std::strerror(errno));
    }
  }
  my_zlog_debug("刷新成功");
  process_wait_all(children, deadline);
}

// Runs refreshes until no request is left over.
void refresh_runs() noexcept {
  for (;;) {
    try {
      refresh_once();
    } catch (...) {
      my_zlog_error("refresh failed");
    }
    std::lock_guard lock(s_refresh.lock);
    if (!s_refresh.again) {
      s_refresh.running = false;
      s_refresh.done.notify_all();
      return;
    }
    s_refresh.again = false;
  }
}

}  // namespace

bool refresh_cam_wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_refresh.lock);
  return s_refresh.done.wait_for(lock, timeout, [] { return !s_refresh.running; });
}

void refresh_cam() {
  {
    std::lock_guard lock(s_refresh.lock);
    if (s_refresh.running) {
      s_refresh.again = true;
      return;
    }
    s_refresh.running = true;
  }
  // The run and its wait for the reload children happen on a thread of their
  // own, so that the caller goes on at once; there is never more than one.
  // Not joined: the way out waits for it with refresh_cam_wait.
  if (!service_thread_detached("refresh", refresh_runs)) {
    refresh_runs();  // no thread to be had: the caller waits, up to the time limit
  }
}

