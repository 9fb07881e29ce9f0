/*
 * Follows a growing trace of pin calls and passes changes of each output to the console state. A
 * board_follower thread sleeps in poll until inotify reports activity in the trace's directory,
 * reads the new bytes and hands each complete line to board_trace_line, which updates the pin's
 * record and calls report if something visible changed. Once started, only that thread touches the
 * board, so it needs no lock; the destructor wakes it through an eventfd and joins it.
 */
#include "console/console_board.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "common/c_handles.h"
#include "console/console_state.h"

namespace {

enum class call { pin_mode, digital_write, pwm_range, pwm_write, soft_create, soft_write, other };

struct call_row {
  const char* name;
  call what;
};

constexpr call_row c_calls[] = {
    {"pinMode", call::pin_mode},      {"digitalWrite", call::digital_write}, {"pwmSetRange", call::pwm_range},
    {"pwmWrite", call::pwm_write},    {"softPwmCreate", call::soft_create},  {"softPwmWrite", call::soft_write},
};

call call_of(const std::string& name) {
  for (const call_row& row : c_calls) {
    if (name == row.name) return row.what;
  }
  return call::other;
}

constexpr int c_pwm = static_cast<int>(output_kind::pwm);
constexpr int c_soft = static_cast<int>(output_kind::soft);
constexpr int c_digital = static_cast<int>(output_kind::digital);
constexpr int c_pin_mode_output = 1;
constexpr int c_pin_mode_pwm = 2;

void report(board_trace& b, int pin, board_output& o, int64_t t_ms) {
  o.shown = true;
  state_output(b.device, t_ms, pin, static_cast<output_kind>(o.kind), o.value, o.range,
               o.kind == c_pwm ? o.rest : -1);
}

}  // namespace

// A line holds a time in nanoseconds, a call name and up to three integers: "5000000000 pwmWrite
// 18 75" sets pin 18 to 75 at 5000 ms plus the clock offset.
void board_trace_line(board_trace& b, const std::string& line) {
  std::istringstream in(line);
  long long ns = 0;
  std::string name;
  long long a[3] = {0, 0, 0};
  if (!(in >> ns >> name)) return;
  int args = 0;
  while (args < 3 && in >> a[args]) ++args;
  const call what = call_of(name);
  if (what == call::other || args < 2) return;
  const int pin = static_cast<int>(a[0]);
  const int v = static_cast<int>(a[1]);
  const int64_t t_ms = ns / 1'000'000 + b.clock_offset_ms;
  auto [it, added] = b.outputs.try_emplace(pin);
  board_output& o = it->second;
  const board_output before = o;
  switch (what) {
    case call::pin_mode:
      if (v == c_pin_mode_pwm) {
        o.kind = c_pwm;
      } else if (v == c_pin_mode_output) {
        // A soft PWM pin stays soft when its mode is set to output again.
        if (o.kind != c_soft) o.kind = c_digital;
      } else {
        // Only an entry made by this very line is dropped; a pin known before keeps its record.
        if (added) b.outputs.erase(it);  // an input: nothing to show
        return;
      }
      break;
    case call::digital_write:
      o.value = v;
      state_board_write(b.device, ns, t_ms);
      break;
    case call::pwm_range:
      o.kind = c_pwm;
      o.range = v;
      break;
    case call::pwm_write:
      o.kind = c_pwm;
      // The first value written becomes the rest value and stays: after 75, 80, 70 it is still 75.
      if (o.rest < 0) o.rest = v;
      o.value = v;
      state_board_write(b.device, ns, t_ms);
      break;
    case call::soft_create:
      if (args < 3) return;
      o.kind = c_soft;
      o.value = v;
      o.range = static_cast<int>(a[2]);
      break;
    case call::soft_write:
      o.kind = c_soft;
      o.value = v;
      state_board_write(b.device, ns, t_ms);
      break;
    case call::other:
      return;
  }
  // A repeated write of the same value reaches state_board_write but is not reported again.
  if (!o.shown || o.kind != before.kind || o.value != before.value || o.range != before.range) report(b, pin, o, t_ms);
}

struct board_follower::impl {
  board_trace board;
  std::string dir;
  std::string file_name;
  std::string path;
  fd_handle notify;
  fd_handle wake;
  std::thread thread;

  // Reads what was appended since the last read.
  void read_more(fd_handle& file, std::string& partial) {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(file.get(), buf, sizeof buf);
      if (n <= 0) return;
      partial.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        board_trace_line(board, partial.substr(start, nl - start));
      }
      // Keeps an unfinished last line for the next read: "12 pwmWrite 1" followed by "8 75" and a
      // line feed is parsed once, as pin 18.
      partial.erase(0, start);
    }
  }

  void run() {
    // The watch was set before this thread started, so bytes appended during the first read still
    // raise an event. If the trace does not exist yet, file stays empty until an event names it.
    fd_handle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string partial;
    if (file) read_more(file, partial);
    pollfd fds[2] = {{notify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    alignas(inotify_event) char events[4096];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(notify.get(), events, sizeof events);
      bool fresh = false, grown = false;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + off);
        // The watch covers the whole directory, so events for other files are passed over.
        if (e->len > 0 && file_name == e->name) {
          if (e->mask & (IN_CREATE | IN_MOVED_TO)) fresh = true;
          grown = true;
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      // A new file is a new controller's trace: its board starts afresh.
      if (fresh || (grown && !file)) {
        // The new descriptor reads from the start, and half a line from the old file must not be
        // joined to it.
        file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        partial.clear();
        if (fresh) board.outputs.clear();
      }
      if (grown && file) read_more(file, partial);
    }
  }
};

board_follower::board_follower(std::string device, std::string path) : impl_(std::make_unique<impl>()) {
  impl& m = *impl_;
  m.board.device = std::move(device);
  // Taken once, this offset moves the trace's monotonic stamps onto the console's clock.
  m.board.clock_offset_ms = console_now_ms() - console_monotonic_ns() / 1'000'000;
  m.path = std::move(path);
  const size_t slash = m.path.rfind('/');
  // The directory is watched because the file may appear or be replaced later. "/trace" gives "/",
  // a bare name gives ".".
  m.dir = slash == std::string::npos ? "." : m.path.substr(0, slash == 0 ? 1 : slash);
  m.file_name = slash == std::string::npos ? m.path : m.path.substr(slash + 1);
  m.notify.reset(inotify_init1(IN_CLOEXEC));
  m.wake.reset(eventfd(0, EFD_CLOEXEC));
  if (!m.notify || !m.wake ||
      inotify_add_watch(m.notify.get(), m.dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY) < 0) {
    std::fprintf(stderr, "console: cannot follow %s: %s\n", m.path.c_str(), std::strerror(errno));
    return;
  }
  state_vehicle(m.board.device, true);
  m.thread = std::thread([&m] { m.run(); });
}

board_follower::~board_follower() {
  if (impl_->thread.joinable()) {
    // An eventfd takes writes of exactly eight bytes. run never reads it, so it stays readable and
    // the stop cannot be missed.
    const uint64_t one = 1;
    if (::write(impl_->wake.get(), &one, sizeof one) < 0) std::perror("console: board follower");
    impl_->thread.join();
  }
}
