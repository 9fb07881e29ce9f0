/*
 * Runs the controller executable as a child process and lets a test steer it with signals and
 * watch it through its output, log and trace files in the sandbox. The constructor settles the
 * extra variables, and start() lays them over the test's own environment, spawns the child and
 * records it in pid_. From then on pid_ is the shared state: wait_status(), running() and
 * kill_now() can each reap the child, and whichever does so sets it to -1. The exit status goes to
 * that one call alone, so a test that needs it calls wait_exit() before anything else notices the
 * end.
 */
#include "tests/support/controller.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace cartest {

std::string master_path() {
  // A variable that is set but empty counts as unset, so the built-in path is used then too.
  const char* path = std::getenv("CAR_TEST_MASTER");
  return path != nullptr && *path != '\0' ? path : CAR_MASTER_PATH;
}

namespace {

// Tests that start the controller run natively only: in a cross build the
// executable is the target's. Their suites end in "E2E", so that the cross
// build leaves them out by name; one that does not is caught here, natively.
void require_e2e_suite() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test there is no suite to check, so the start is let through.
  if (info == nullptr) return;
  std::string suite = info->test_suite_name();
  const std::string mark = "E2E";
  // The length check comes first because the subtraction would wrap for a name shorter than the
  // mark. "DriveE2E" passes, while "E2EDrive" throws, since only the end of the name counts.
  if (suite.size() < mark.size() || suite.compare(suite.size() - mark.size(), mark.size(), mark) != 0)
    throw std::logic_error("a test that starts car_master belongs in a suite whose name ends in E2E, not " + suite);
}

}  // namespace

controller::controller(const sandbox& box, std::map<std::string, std::string> env)
    : box_(box), env_(std::move(env)), trace_(box.path("trace.log")) {
  if (env_.count("CAR_GPIO_TRACE") != 0) trace_ = env_["CAR_GPIO_TRACE"];
  // emplace leaves a key that is already there alone, so here and below a value given by the test
  // wins over the default. trace_ was taken from the map just before, so it names the same file as
  // the child's variable in either case.
  env_.emplace("CAR_GPIO_TRACE", trace_);
  // The controller asks the settings server at start; nothing listens here
  // unless a test says otherwise.
  env_.emplace("CAR_SETTINGS_URL", "http://127.0.0.1:9/api/v1/device/config");
  env_.emplace("CAR_BROKER_PORT", "9");
}

controller::~controller() {
  if (pid_ > 0) kill_now();
}

void controller::start(const std::vector<std::string>& args, const std::vector<int>& ignored) {
  require_e2e_suite();
  if (!standins_first_on_path()) throw std::runtime_error("refusing to start car_master: sudo is not the stand-in");
  std::map<std::string, std::string> vars;
  // Collecting the variables in a map gives each name one value. Only the first "=" splits an
  // entry, so "A=b=c" becomes A with the value "b=c".
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so that the sandbox test's own settings replace them.
  for (const auto& [k, v] : env_) vars[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  // The pointers refer into the strings of envs, which must not grow or go away before the spawn;
  // argv below depends on words in the same way.
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = box_.path("controller.out");
  // Appending keeps the output of an earlier start in the same sandbox. Descriptor 2 is copied
  // from 1 in the next action, so the order matters: the other way round, stderr would still go
  // where the test's does.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string master = master_path();
  std::vector<std::string> words = wrapper_;
  words.push_back(master);
  words.insert(words.end(), args.begin(), args.end());
  // posix_spawn does not search PATH, so the first word, be it the wrapper or the controller, has
  // to be a path.
  std::string path = words[0];
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // A child inherits the ignored signals and nothing else of the test's: the
  // spawn resets every other signal to its default and clears the mask. To
  // hand one on as ignored, the test process ignores it for the moment of the
  // spawn.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  std::vector<std::pair<int, struct sigaction>> saved;
  for (int sig : ignored) {
    // Left in the set, the signal would be put back to its default in the child, and ignoring it
    // here would have no effect.
    sigdelset(&defaults, sig);
    struct sigaction ign {}, old{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    if (sigaction(sig, &ign, &old) == 0) saved.emplace_back(sig, old);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&pid_, path.c_str(), &fa, &attr, argv.data(), envp.data());
  // Signal actions belong to the whole test process, so they are put back before the result is
  // looked at and on the failing path too.
  for (const auto& [sig, old] : saved) sigaction(sig, &old, nullptr);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start car_master");
  }
}

int controller::wait_status(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs, which keeps the wait going. On a timeout
  // pid_ stays as it is, so the caller can wait again or send a signal.
  bool done = wait_until(
      [&] {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        return r == pid_;
      },
      timeout);
  if (!done) return -1;
  pid_ = -1;
  return status;
}

int controller::wait_exit(std::chrono::milliseconds timeout) {
  const int status = wait_status(timeout);
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGTERM (15) gives 143, one ended by SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status);
}

void controller::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void controller::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool controller::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Noticing the end also reaps the child, and its status is dropped here; a wait_exit() after
  // that returns -1.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string controller::stdout_text() const { return sandbox::read_file(box_.path("controller.out")); }

bool controller::wait_log(const std::string& text, std::chrono::milliseconds timeout) const {
  // Each try reads the log again and looks at all its lines, so a line written before the call
  // satisfies the wait as well.
  return wait_until(
      [&] {
        for (const auto& l : log())
          if (l.find(text) != std::string::npos) return true;
        return false;
      },
      timeout);
}

bool controller::wait_trace(const std::string& text, std::chrono::milliseconds timeout) const {
  return wait_until(
      [&] {
        for (const auto& l : trace())
          if (l.find(text) != std::string::npos) return true;
        return false;
      },
      timeout);
}

void write_device_id(const sandbox& box, const std::string& id) { sandbox::write_file(box.home_path("Deviceld.txt"), id); }

}  // namespace cartest
