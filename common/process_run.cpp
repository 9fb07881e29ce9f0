#include "common/process_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/settings.h"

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
    int status = wait_for(pid_);
    pid_ = -1;
    return status;
  }
  static int wait_for(pid_t pid) {
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

 private:
  pid_t pid_;
};

// An environment as posix_spawnp takes it: the texts and the null-ended
// array of pointers into them. Built in place and never changed afterwards.
struct env_block {
  std::vector<std::string> vars;
  std::vector<char*> pointers;

  static std::string_view name_of(const std::string& var) { return std::string_view(var).substr(0, var.find('=')); }
  void add(const std::string& var) {
    for (auto& v : vars) {
      if (name_of(v) == name_of(var)) {
        v = var;
        return;
      }
    }
    vars.push_back(var);
  }
  void seal() {
    pointers.clear();
    for (auto& v : vars) pointers.push_back(v.data());
    pointers.push_back(nullptr);
  }
};

bool is_secret(std::string_view name) { return setting_is_secret(name); }

// Never destroyed: a thread may start a program while the process exits.
std::mutex& s_env_mutex = *new std::mutex;
std::shared_ptr<const env_block>& s_env = *new std::shared_ptr<const env_block>;  // guarded by s_env_mutex

std::shared_ptr<const env_block> env_from_environ() {
  auto block = std::make_shared<env_block>();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var = *e;
    if (!is_secret(env_block::name_of(var))) block->vars.push_back(std::move(var));
  }
  block->seal();
  return block;
}

// The common environment, taken on first use when process_env_init never ran.
std::shared_ptr<const env_block> common_env() {
  std::lock_guard lock(s_env_mutex);
  if (s_env == nullptr) s_env = env_from_environ();
  return s_env;
}

// The environment for one program: the common one, or a copy with its extras.
class child_environment {
 public:
  explicit child_environment(const child_env& extra) : common_(common_env()) {
    if (extra.empty()) return;
    auto own = std::make_shared<env_block>(*common_);
    for (const auto& var : extra) {
      if (!is_secret(env_block::name_of(var))) own->add(var);
    }
    own->seal();
    own_ = std::move(own);
  }
  char* const* envp() const { return (own_ ? own_ : common_)->pointers.data(); }

 private:
  std::shared_ptr<const env_block> common_, own_;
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

// Spawns argv with the environment given; on success returns the pid (> 0),
// else -1. With own_group the child leads a new process group, so that ending
// it ends whatever it started too.
pid_t spawn(const std::vector<std::string>& argv, child_output mode, int capture_write_fd, const child_env& extra,
            bool own_group = false, int input_fd = -1) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  spawn_actions fa;
  if (input_fd >= 0) posix_spawn_file_actions_adddup2(&fa.actions, input_fd, 0);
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
  if (own_group) {
    short flags = 0;
    posix_spawnattr_getflags(&attr.attr, &flags);
    posix_spawnattr_setpgroup(&attr.attr, 0);
    posix_spawnattr_setflags(&attr.attr, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  }
  const child_environment env(extra);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa.actions, &attr.attr, args.data(), env.envp()) != 0) return -1;
  // The child makes its group itself, but posix_spawnp need not wait for that:
  // where its vfork is a plain fork (qemu-user) it returns at once, and a kill
  // of the group sent before the child got there would find no group and
  // leave the program running. Setting it from here too, as shells do for
  // their jobs, makes the group exist on return (a child that has already
  // made it and run its program refuses, which is fine).
  if (own_group) setpgid(pid, pid);
  return pid;
}

// The pidfd of a child of ours (not yet reaped); empty where the kernel has
// none (before 5.3). Called directly: the C library's wrapper is recent, and
// one of its headers lacks C linkage.
fd_handle pidfd_of(pid_t pid) { return fd_handle(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))); }

std::atomic<process_warn_sink> s_warn_sink{nullptr};

void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (const process_warn_sink sink = s_warn_sink.load()) {
    sink(line);
  } else {
    std::fprintf(stderr, "%s\n", line);
  }
}

using steady = std::chrono::steady_clock;

// The capture pipe's read end and what has been kept of it, as process_run
// promises: at most max_bytes, up to the first line feed with first_line.
class capture_reader {
 public:
  capture_reader(fd_handle fd, size_t max_bytes, bool first_line, std::string& out)
      : fd_(std::move(fd)), max_bytes_(max_bytes), first_line_(first_line), out_(out) {
    if (out_.size() >= max_bytes_) fd_.reset();
  }
  int fd() const { return fd_.get(); }  // -1 once done with the pipe
  // One read (blocking where nothing is ready). The pipe is closed at its end
  // and once enough is kept.
  void read_once() {
    char buf[4096];
    const ssize_t n = read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      fd_.reset();
      return;
    }
    const size_t take = std::min(static_cast<size_t>(n), max_bytes_ - out_.size());
    for (size_t i = 0; i < take; ++i) {
      out_.push_back(buf[i]);
      if (first_line_ && buf[i] == '\n') {
        fd_.reset();
        return;
      }
    }
    if (out_.size() >= max_bytes_) fd_.reset();
  }

 private:
  fd_handle fd_;
  size_t max_bytes_;
  bool first_line_;
  std::string& out_;
};

// Our end of the child's standard input and what is still to be written to
// it. Closed once all is written (the child then reads its end), or when the
// child has closed its own (what it did not read is not wanted).
class input_writer {
 public:
  input_writer(fd_handle fd, std::string_view text) : fd_(std::move(fd)), rest_(text) {
    if (rest_.empty()) fd_.reset();
  }
  int fd() const { return fd_.get(); }  // -1 once done
  // One write of what the socket takes now. A socket rather than a pipe, so
  // that a child gone early is an error here and never a SIGPIPE.
  void write_once() {
    const ssize_t n = send(fd_.get(), rest_.data(), rest_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      fd_.reset();
      return;
    }
    rest_.remove_prefix(static_cast<size_t>(n));
    if (rest_.empty()) fd_.reset();
  }

 private:
  fd_handle fd_;
  std::string_view rest_;
};

enum class wait_end { done, deadline, failed };

// Sleeps until the child has ended, its input is written and its capture (if
// any) is done, or the deadline has come. pidfd -1: the child's end is not
// waited for here (the caller reaps it), only the pipes'. The child is left
// unreaped: its pid, and so its group, stays ours until the caller reaps it.
wait_end wait_bounded(int pidfd, capture_reader* capture, input_writer* input, steady::time_point deadline) {
  bool exited = pidfd < 0;
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    int child_at = -1, pipe_at = -1, input_at = -1;
    if (!exited) {
      child_at = static_cast<int>(count);
      fds[count++] = {pidfd, POLLIN, 0};
    }
    if (capture != nullptr && capture->fd() >= 0) {
      pipe_at = static_cast<int>(count);
      fds[count++] = {capture->fd(), POLLIN, 0};
    }
    // A child that has ended reads nothing more.
    if (input != nullptr && input->fd() >= 0 && !(exited && pidfd >= 0)) {
      input_at = static_cast<int>(count);
      fds[count++] = {input->fd(), POLLOUT, 0};
    }
    if (count == 0) return wait_end::done;
    int timeout = -1;
    if (deadline != steady::time_point::max()) {
      const auto left = deadline - steady::now();
      if (left <= steady::duration::zero()) return wait_end::deadline;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = static_cast<int>(std::min<long long>(ms, 60000));
    }
    const int ready = poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return wait_end::failed;
    }
    if (child_at >= 0 && fds[child_at].revents != 0) exited = true;
    if (pipe_at >= 0 && fds[pipe_at].revents != 0) capture->read_once();
    if (input_at >= 0 && fds[input_at].revents != 0) input->write_once();
  }
}

// Waits for a child of ours and the end of its capture; its wait status. With
// a deadline the child leads a group of its own, which is killed when the
// deadline passes.
int wait_child(pid_t pid, program_deadline deadline, capture_reader* capture, input_writer* input, const char* name,
               bool& timed_out) {
  fd_handle pidfd;
  if (deadline != c_no_deadline) {
    pidfd = pidfd_of(pid);
    static std::once_flag s_told;
    if (!pidfd) std::call_once(s_told, [] { warn("no pidfd on this kernel: programs run without a deadline"); });
  }
  if (pidfd) {
    running_child child(pid, std::move(pidfd));
    const auto limit = process_deadline_scaled(deadline);
    switch (wait_bounded(child.pidfd(), capture, input, steady::now() + limit)) {
      case wait_end::done:
        return child.reap();
      case wait_end::deadline:
        warn("%s did not end within its deadline of %.1f s; killed with its process group", name,
             std::chrono::duration<double>(limit).count());
        break;
      case wait_end::failed:
        // Nothing would tell us of its end any more.
        warn("waiting for %s failed (%s); killed with its process group", name, std::strerror(errno));
        break;
    }
    timed_out = true;
    return child.end();
  }
  child_process child(pid);
  if (capture != nullptr || input != nullptr) wait_bounded(-1, capture, input, steady::time_point::max());
  return child.wait();
}

}  // namespace

void process_env_init() {
  auto block = env_from_environ();
  std::lock_guard lock(s_env_mutex);
  s_env = std::move(block);
}

bool child_result::exited_ok() const { return started && !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

void process_warn_attach(process_warn_sink sink) { s_warn_sink.store(sink); }

std::chrono::steady_clock::duration process_deadline_scaled(program_deadline deadline) {
  if (deadline == c_no_deadline) return std::chrono::steady_clock::duration::max();
  const std::chrono::duration<double> scaled = deadline * car_settings_get().pause_scale;
  const std::chrono::duration<double> floor = std::min(deadline, c_program_deadline_floor);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max(scaled, floor));
}

child_result process_run(const std::vector<std::string>& argv, child_output mode, size_t max_bytes, bool first_line,
                         const child_env& extra, program_deadline deadline, const std::string* input) {
  child_result result;
  const bool capturing = mode == child_output::capture || mode == child_output::capture_merged;
  fd_handle read_end, write_end;
  if (capturing) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  fd_handle input_ours, input_child;
  if (input != nullptr) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return result;
    input_ours.reset(fds[0]);
    input_child.reset(fds[1]);
  }
  const pid_t pid = spawn(argv, mode, write_end.get(), extra, deadline != c_no_deadline, input_child.get());
  write_end.reset();
  input_child.reset();
  if (pid < 0) return result;
  result.started = true;
  capture_reader capture(std::move(read_end), max_bytes, first_line, result.output);
  input_writer feed(std::move(input_ours), input != nullptr ? std::string_view(*input) : std::string_view());
  result.status = wait_child(pid, deadline, capturing ? &capture : nullptr, input != nullptr ? &feed : nullptr,
                             argv[0].c_str(), result.timed_out);
  return result;
}

running_child& running_child::operator=(running_child&& o) noexcept {
  if (this != &o) {
    end();
    pid_ = o.pid_;
    pidfd_ = std::move(o.pidfd_);
    o.pid_ = -1;
  }
  return *this;
}

int running_child::reap() {
  if (pid_ <= 0) return -1;
  const int status = child_process::wait_for(pid_);
  pid_ = -1;
  pidfd_.reset();
  return status;
}

int running_child::end() {
  if (pid_ <= 0) return -1;
  // The group may be gone already (the child ended, only its zombie is left):
  // then there is nobody to signal and the wait below returns at once. The
  // child itself first: where the spawn returns before the child has made its
  // group (qemu-user runs the spawn's vfork as a plain fork), the group does
  // not exist yet, and the child, killed before it could start anything,
  // leaves none behind. Until it is reaped its pid names nobody else.
  kill(pid_, SIGKILL);
  kill(-pid_, SIGKILL);
  return reap();
}

running_child process_start(const std::vector<std::string>& argv, const child_env& extra) {
  const pid_t pid = spawn(argv, child_output::inherit, -1, extra, true);
  if (pid < 0) return {};
  // The pidfd lets the owner sleep until the child ends or its time is up;
  // kernels before 5.3 have none (see process_wait_all).
  return running_child(pid, pidfd_of(pid));
}

void process_wait_all(std::vector<running_child>& children, std::chrono::steady_clock::time_point deadline) {
  using clock = std::chrono::steady_clock;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<running_child*> owners;
    for (auto& c : children) {
      if (c && c.pidfd() >= 0) {
        fds.push_back({c.pidfd(), POLLIN, 0});
        owners.push_back(&c);
      }
    }
    const auto left = deadline - clock::now();
    if (fds.empty() || left <= clock::duration::zero()) break;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(ms, 60000)));
    if (ready < 0 && errno != EINTR) break;
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents != 0) owners[i]->reap();
    }
  }
  // Without pidfds nothing tells us when a child ends: the wait lasts to the
  // deadline, a bound all the same.
  const bool unseen =
      std::any_of(children.begin(), children.end(), [](const running_child& c) { return c && c.pidfd() < 0; });
  if (unseen) std::this_thread::sleep_until(deadline);
  for (auto& c : children) c.end();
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
