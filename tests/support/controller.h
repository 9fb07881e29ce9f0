// The real controller, build/car_master, as a child process of the test. It
// refuses to start unless the stand-ins are first on PATH (a sandbox must
// exist), since the controller runs "sudo reboot" and "pkill chromium".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace cartest {

// build/car_master, or the executable CAR_TEST_MASTER names: scripts/test runs
// the end-to-end tests once more against the board build.
std::string master_path();

class controller {
 public:
  // env: extra variables for the child on top of the sandbox's environment
  // (CAR_GPIO_TRACE defaults to <root>/trace.log).
  explicit controller(const sandbox& box, std::map<std::string, std::string> env = {});
  ~controller();  // kills the child if it still runs
  controller(const controller&) = delete;
  controller& operator=(const controller&) = delete;

  // args after the program's name. The child starts with an empty signal
  // mask and every signal at its default action, whatever the test process
  // has, except the signals in `ignored`, which it inherits as ignored (as
  // under nohup).
  void start(const std::vector<std::string>& args = {}, const std::vector<int>& ignored = {});
  // Starts it through a program that runs its arguments as a command
  // ("ip netns exec NAME"): the first word is a full path; the controller
  // must be what that program ends up executing (not a child of it), so that
  // pid() and signal() still reach it.
  void run_under(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }
  void signal(int sig);  // to the running child
  // Exit status (0..255; 128 + the signal for a child ended by one), or -1
  // when it did not end in time (it keeps running).
  int wait_exit(std::chrono::milliseconds timeout);
  // The same wait, giving waitpid's whole status (WIFSIGNALED, WTERMSIG,
  // WCOREDUMP), or -1 when it did not end in time.
  int wait_status(std::chrono::milliseconds timeout);
  void kill_now();  // SIGKILL and reap
  bool running();
  pid_t pid() const { return pid_; }  // -1 when not running

  std::string trace_path() const { return trace_; }
  std::vector<std::string> trace() const { return read_lines(trace_); }
  std::string log_path() const { return box_.home_path("log/log.log"); }
  std::vector<std::string> log() const { return read_lines(log_path()); }
  std::string stdout_text() const;
  // Waits until a log line contains the text.
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout) const;
  bool wait_trace(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  const sandbox& box_;
  std::map<std::string, std::string> env_;
  std::string trace_;
  std::vector<std::string> wrapper_;
  pid_t pid_ = -1;
};

// Writes an ID file for a model into the sandbox's home: "12" + model + "00000000".
void write_device_id(const sandbox& box, const std::string& id);

}  // namespace cartest
