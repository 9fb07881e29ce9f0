#include "tests/support/sandbox.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/process_run.h"
#include "common/settings.h"

namespace fs = std::filesystem;

namespace cartest {

// Both the exit status and the exact output, line feed included, must match, so a real sudo that
// rejects the option counts as a failure.
bool standins_first_on_path() {
  child_result r = process_run({"sudo", "--car-standin"}, child_output::capture, 64, true);
  return r.exited_ok() && r.output == "car-standin\n";
}

bool spawn_reports_missing_programs() {
  // The static runs the probe once per process; later calls reuse its result.
  static const bool reported = [] {
    pid_t pid = -1;
    char name[] = "car-no-such-program-anywhere";
    char* argv[] = {name, nullptr};
    if (posix_spawnp(&pid, name, nullptr, nullptr, argv, environ) != 0) return true;
    int status = 0;
    // The spawn claimed success, so a child exists; reaping it leaves no zombie for child_pids()
    // to report.
    waitpid(pid, &status, 0);
    return false;
  }();
  return reported;
}

bool under_emulator() { return !spawn_reports_missing_programs(); }

sandbox::sandbox() {
  char tmpl[] = "/tmp/car_test.XXXXXX";
  // A test failure (gtest reports what a test's body throws), not the end of
  // the test binary.
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error(std::string("sandbox: no temporary directory: ") + std::strerror(errno));
  root_ = tmpl;
  home_ = root_ + "/home";
  standin_dir_ = root_ + "/standin";
  standin_log_ = root_ + "/standin.log";
  fs::create_directories(home_);
  // The controller starts only in a home no other user can change, whatever
  // the umask the tests run under.
  fs::permissions(home_, fs::perms(0755));
  fs::create_directories(standin_dir_);
  const std::string bin = std::string(CAR_SOURCE_DIR) + "/tests/standins/bin";
  const char* old_path = std::getenv("PATH");
  std::string path = bin + ":" + (old_path != nullptr ? old_path : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  setenv("CAR_HOME", home_.c_str(), 1);
  setenv("CAR_STANDIN_LOG", standin_log_.c_str(), 1);
  setenv("CAR_STANDIN_DIR", standin_dir_.c_str(), 1);
  setenv("CAR_PAUSE_SCALE", "0.01", 1);
  car_settings_reload();
  process_env_init();
  // Aborts where the missing directory above throws: gtest would catch an exception and go on to
  // further tests, which might then reach the real sudo.
  if (!standins_first_on_path()) {
    std::fprintf(stderr, "refusing to run: sudo on PATH is not the stand-in\n");
    std::abort();
  }
}

sandbox::~sandbox() {
  // The error_code overload keeps a failed removal from throwing out of the destructor. The
  // environment variables are not restored and still name the removed directory.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void sandbox::answer(const std::string& program, const std::string& output, int rc, double delay_s) const {
  write_file(standin_dir_ + "/" + program + ".out", output);
  write_file(standin_dir_ + "/" + program + ".rc", std::to_string(rc));
  if (delay_s > 0) write_file(standin_dir_ + "/" + program + ".delay", std::to_string(delay_s));
}

void sandbox::script(const std::string& program, const std::string& bash_body) const {
  write_file(standin_dir_ + "/" + program + ".sh", bash_body);
}

std::vector<std::vector<std::string>> sandbox::calls(const std::string& program) const {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : read_lines(standin_log_)) {
    std::vector<std::string> argv;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) argv.push_back(field);
    // getline yields no field after a final tab, so an empty last argument is put back here:
    // "nmcli", tab, end of line gives {"nmcli", ""}.
    if (line.empty() || line.back() == '\t') argv.push_back("");
    if (argv.empty()) continue;
    if (program.empty() || argv[0] == program) out.push_back(argv);
  }
  return out;
}

void sandbox::clear_calls() const { std::remove(standin_log_.c_str()); }

void sandbox::record_environments() const {
  fs::create_directories(path("standin_env"));
  setenv("CAR_STANDIN_ENV_DIR", path("standin_env").c_str(), 1);
  process_env_init();
}

// Directory iteration has no defined order, so the result must not be read as call order. If
// nothing was recorded the folder is missing, ec takes the error and the result is empty.
std::vector<std::map<std::string, std::string>> sandbox::environments(const std::string& program) const {
  std::vector<std::map<std::string, std::string>> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path("standin_env"), ec)) {
    const std::string file = entry.path().filename().string();
    if (file.empty() || file[0] == '.') continue;  // a stand-in still writing it
    // The dot ends the name, so asking for "foo" does not match "foobar.1.env".
    if (!program.empty() && file.rfind(program + ".", 0) != 0) continue;
    if (!file.ends_with(".env")) continue;  // one still being written
    std::map<std::string, std::string> vars;
    for (const auto& line : read_lines(entry.path().string())) {
      // Splits at the first equals sign, so a value may hold more of them: "A=b=c" gives A the
      // value "b=c".
      const auto eq = line.find('=');
      if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    out.push_back(std::move(vars));
  }
  return out;
}

void sandbox::write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string sandbox::read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool sandbox::exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  // The condition is tested before the clock, so even a zero timeout tests it once, and it gets a
  // last try after the final sleep.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {
std::string proc_dir(pid_t pid) { return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)); }
}  // namespace

int thread_count(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc_dir(pid) + "/task", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

std::vector<pid_t> child_pids(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  // The kernel lists children under the thread that created them, so every task's list is read,
  // not just the main thread's.
  for (const auto& task : fs::directory_iterator(proc_dir(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<trace_line> parse_trace(const std::vector<std::string>& lines) {
  std::vector<trace_line> out;
  for (const auto& l : lines) {
    std::istringstream in(l);
    trace_line t{};
    in >> t.ns;
    // Skipping white space first keeps the separator out of the call: "1200 pwmWrite 21 75" gives
    // ns 1200 and "pwmWrite 21 75".
    std::getline(in >> std::ws, t.call);
    out.push_back(t);
  }
  return out;
}

bool model_call(const std::string& call) {
  std::istringstream in(call);
  std::string name;
  // A call without a readable pin number stays at or below 1 and is not counted as a pin call:
  // "digitalWrite 1 0" is false, "digitalWrite 21 0" true.
  int pin = -1;
  in >> name >> pin;
  if (name == "pinMode" || name == "digitalWrite") return pin > 1;
  return name.rfind("pwm", 0) == 0 || name.rfind("softPwm", 0) == 0;
}

}  // namespace cartest
