#include "common/privileged.h"

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace {

// -1: not read yet.
std::atomic<int> s_sandboxed{-1};

// The transient unit's bound: the deadline as it applies here, in whole
// seconds, rounded up (a unit ended before systemd-run would be cut short).
std::string runtime_max(program_deadline deadline) {
  const auto scaled = process_deadline_scaled(deadline);
  const auto secs = std::chrono::ceil<std::chrono::seconds>(scaled).count();
  return "--property=RuntimeMaxSec=" + std::to_string(secs < 1 ? 1 : secs);
}

std::vector<std::string> desktop_unit(std::vector<std::string> argv, program_deadline deadline) {
  std::vector<std::string> out = {"systemd-run", "--quiet", "--wait", "--pipe", "--collect",
                                  std::string("--uid=") + c_desktop_user};
  if (deadline != c_no_deadline) out.push_back(runtime_max(deadline));
  out.push_back("--");
  out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return out;
}

}  // namespace

bool process_sandboxed() {
  int v = s_sandboxed.load();
  if (v < 0) {
    v = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 ? 1 : 0;
    int expected = -1;
    s_sandboxed.compare_exchange_strong(expected, v);
    v = s_sandboxed.load();
  }
  return v == 1;
}

void process_sandboxed_assume(bool sandboxed) { s_sandboxed = sandboxed ? 1 : 0; }

std::vector<std::string> as_root(std::vector<std::string> argv) {
  if (!process_sandboxed()) argv.insert(argv.begin(), "sudo");
  return argv;
}

std::vector<std::string> as_desktop_user(const std::string& command_line, program_deadline deadline) {
  if (!process_sandboxed()) return {"su", "-", c_desktop_user, "-c", command_line};
  // A login shell, as su's "-" gives: the desktop user's profile sets the
  // display and the rest of its environment.
  return desktop_unit({"/bin/sh", "-lc", command_line}, deadline);
}

std::vector<std::string> on_desktop(std::vector<std::string> argv, program_deadline deadline) {
  if (!process_sandboxed()) return argv;
  // The X client runs as the desktop user, whose display and authority file
  // these are; argv goes through as it is, with no shell between.
  std::vector<std::string> out = desktop_unit(std::move(argv), deadline);
  const auto at = out.begin() + 6;  // after --uid=
  std::vector<std::string> env = {std::string("--setenv=") + c_desktop_xauthority};
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    env.push_back(std::string("--setenv=DISPLAY=") + display);
  }
  out.insert(at, env.begin(), env.end());
  return out;
}

void board_reboot() { process_run(as_root({"reboot"})); }
