#include "common/process_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

#include "common/c_handles.h"

extern char** environ;

namespace {

// Waits for the child when it goes out of scope, so no path leaves a zombie.
class child_process {
 public:
  explicit child_process(pid_t pid) : pid_(pid) {}
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  ~child_process() {
    if (pid_ > 0) wait();
  }
  int wait() {
    int status = -1;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

struct spawn_actions {
  posix_spawn_file_actions_t actions;
  spawn_actions() { posix_spawn_file_actions_init(&actions); }
  ~spawn_actions() { posix_spawn_file_actions_destroy(&actions); }
};

struct spawn_attr {
  posix_spawnattr_t attr;
  spawn_attr() {
    posix_spawnattr_init(&attr);
    // The child starts with default signal dispositions and an empty mask,
    // whatever this process has set for its own threads.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~spawn_attr() { posix_spawnattr_destroy(&attr); }
};

// Spawns argv; on success returns the pid (> 0), else -1.
pid_t spawn(const std::vector<std::string>& argv, child_output mode, int capture_write_fd) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  spawn_actions fa;
  switch (mode) {
    case child_output::inherit:
      break;
    case child_output::discard:
      posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
      break;
    case child_output::capture:
      posix_spawn_file_actions_adddup2(&fa.actions, capture_write_fd, 1);
      break;
    case child_output::capture_merged:
      posix_spawn_file_actions_adddup2(&fa.actions, capture_write_fd, 1);
      posix_spawn_file_actions_adddup2(&fa.actions, capture_write_fd, 2);
      break;
  }
  // Only the three standard streams go along: descriptors that libraries open
  // without close-on-exec (the broker connection's socket among them) must not
  // reach the programs, least of all the browser that runs as the desktop user.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
  spawn_attr attr;
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa.actions, &attr.attr, args.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

bool child_result::exited_ok() const { return started && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

child_result process_run(const std::vector<std::string>& argv, child_output mode, size_t max_bytes,
                         bool first_line) {
  child_result result;
  const bool capturing = mode == child_output::capture || mode == child_output::capture_merged;
  fd_handle read_end, write_end;
  if (capturing) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  pid_t pid = spawn(argv, mode, write_end.get());
  write_end.reset();
  if (pid < 0) return result;
  result.started = true;
  child_process child(pid);
  if (capturing) {
    char buf[4096];
    bool done = false;
    while (!done && result.output.size() < max_bytes) {
      ssize_t n = read(read_end.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      size_t take = std::min(static_cast<size_t>(n), max_bytes - result.output.size());
      for (size_t i = 0; i < take; ++i) {
        result.output.push_back(buf[i]);
        if (first_line && buf[i] == '\n') {
          done = true;
          break;
        }
      }
    }
    read_end.reset();
  }
  result.status = child.wait();
  return result;
}

bool process_start_detached(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, child_output::inherit, -1);
  if (pid < 0) return false;
  try {
    std::thread([pid] { child_process reaper(pid); }).detach();
  } catch (...) {
    // No thread to reap it: wait here rather than leave a zombie behind.
    child_process reaper(pid);
  }
  return true;
}

int process_shell(const char* command_line) {
  pid_t pid = spawn({"/bin/sh", "-c", command_line}, child_output::inherit, -1);
  if (pid < 0) return -1;
  child_process child(pid);
  return child.wait();
}

std::string shell_quote(const std::string& text) {
  auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+=:,@%").find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return text;
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}
