#include "services/browser_open.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/process_run.h"
#include "common/settings.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"

char gwebcam[2048];

namespace {

constexpr char c_xauthority[] = "/home/orangepi/.Xauthority";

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
  std::snprintf(gwebcam, sizeof gwebcam, "%s", command.c_str());
  // Stays here while the page is shown: the browser keeps its command in the
  // foreground until it exits. Its exit status tells nothing useful.
  process_run({"su", "-", "orangepi", "-c", command});
  my_zlog_debug("%s", command.c_str());
  my_zlog_debug("open cam");
  return 0;
}

bool is_browser_running() {
  child_result r = process_run({"pgrep", "chromium"}, child_output::capture, 15, true);
  return r.started && !r.output.empty();
}

void refresh_cam() {
  // Set once and kept for every later child; writing the environment only
  // when it differs keeps later reloads from touching it while other threads
  // start programs.
  const char* now = std::getenv("XAUTHORITY");
  if (now == nullptr || std::strcmp(now, c_xauthority) != 0) setenv("XAUTHORITY", c_xauthority, 1);

  child_result search = process_run({"xdotool", "search", "--class", "chromium-browser"}, child_output::capture);
  if (!search.started) {
    std::fprintf(stderr, "Failed to execute search command: %s\n", std::strerror(errno));
    return;
  }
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
    const std::string command = "xdotool windowactivate --sync " + window + " key Ctrl+r";
    if (process_start_detached({"/bin/sh", "-c", command})) {
      std::printf("Executing in child process: %s\n", command.c_str());
    } else {
      std::fprintf(stderr, "Failed to fork: %s\n", std::strerror(errno));
    }
  }
  my_zlog_debug("刷新成功");
}

void refresh_cam_environment_init() { setenv("XAUTHORITY", c_xauthority, 1); }
