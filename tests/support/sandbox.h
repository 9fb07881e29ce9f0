// Test sandbox: a temporary home for the controller and the stand-in programs
// first on PATH, so nothing a test runs can reboot, kill or reconfigure this
// machine. Every test that can reach an external program (in process or by
// starting build/car_master) creates one first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cartest {

// True when "sudo" found through PATH is our stand-in (it answers
// "sudo --car-standin" with "car-standin").
bool standins_first_on_path();

// False where posix_spawnp reports a program that cannot be started as
// started (and the child exits 127): under qemu-user, whose vfork is a plain
// fork. Tests of the "cannot start" paths skip themselves there with
// CARTEST_REQUIRE_SPAWN_FAILURES(); on the board and natively they run.
bool spawn_reports_missing_programs();
// True under a user-mode emulator (qemu-user, found by the same sign): its
// own threads come and go in this process's task list, so a thread count
// there is no measure of the controller's threads.
bool under_emulator();
#define CARTEST_REQUIRE_SPAWN_FAILURES()               \
  if (!::cartest::spawn_reports_missing_programs()) \
  GTEST_SKIP() << "this machine's posix_spawnp does not report a program that cannot start (emulator)"

class sandbox {
 public:
  // Creates <tmp>/home, puts the stand-ins first on PATH and sets CAR_HOME,
  // CAR_STANDIN_LOG, CAR_STANDIN_DIR and CAR_PAUSE_SCALE=0.01 in this
  // process's environment (and reloads the settings). Aborts the test
  // binary if the stand-ins are not first on PATH afterwards.
  sandbox();
  ~sandbox();
  sandbox(const sandbox&) = delete;
  sandbox& operator=(const sandbox&) = delete;

  const std::string& root() const { return root_; }  // the temporary directory
  const std::string& home() const { return home_; }  // CAR_HOME
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string home_path(const std::string& rel) const { return home_ + "/" + rel; }

  // Scripts a stand-in: its standard output, exit status and a delay.
  void answer(const std::string& program, const std::string& output, int rc = 0, double delay_s = 0) const;
  // Scripts a stand-in with a bash body run with the program's arguments.
  void script(const std::string& program, const std::string& bash_body) const;

  // Recorded calls, in order; each is the argument vector with the
  // program's name first. With a name, only that program's calls.
  std::vector<std::vector<std::string>> calls(const std::string& program = "") const;
  void clear_calls() const;  // the inputs too
  // What the programs that read their standard input were given there, in
  // order (nmcli --ask: the key; ffplay pipe:0: the link its list names).
  std::vector<std::string> inputs(const std::string& program) const;

  // From now on every stand-in call records the environment it got (for this
  // process's programs and for a controller started afterwards).
  void record_environments() const;
  // The recorded environments, NAME -> value, one per call; with a name, only
  // that program's calls.
  std::vector<std::map<std::string, std::string>> environments(const std::string& program = "") const;

  static void write_file(const std::string& path, const std::string& content);
  static std::string read_file(const std::string& path);  // "" when missing
  static bool exists(const std::string& path);

 private:
  std::string root_, home_, standin_dir_, standin_log_;
};

// Polls pred every 10 ms until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Threads of a process, and its children not yet reaped (zombies included),
// from /proc. pid 0: this process.
int thread_count(pid_t pid = 0);
std::vector<pid_t> child_pids(pid_t pid = 0);

// Lines of a file (without line feeds).
std::vector<std::string> read_lines(const std::string& path);

// One line of the simulated board's trace: "<ns> <call>".
struct trace_line {
  long long ns;
  std::string call;  // "pwmWrite 21 75", "i2c 40 w 05 0d 1b"
};
std::vector<trace_line> parse_trace(const std::vector<std::string>& lines);
// A call on a model's pins or channels; the I2C lines 0 and 1 do not count.
bool model_call(const std::string& call);

}  // namespace cartest
