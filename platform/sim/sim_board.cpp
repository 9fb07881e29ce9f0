// The simulated board: pin state, the trace and the hook to the simulated I2C
// chips. One lock keeps every call whole and the trace in call order, as calls
// come from several controller threads at once. The one exception is the
// write from a signal handler (gpio_write_from_signal), which takes no lock:
// for it the pin state is held in atomics and its trace line is put together
// on the stack.
#include "platform/sim/sim_board.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/gpio.h"

namespace {

// Atomic fields, so that a write from a signal handler, which cannot take the
// board's lock, is still no data race with a reader holding it. Every other
// access holds the lock.
struct pin_state {
  std::atomic<int> mode{-1};
  std::atomic<int> level{0};
  std::atomic<int> pwm_clock{-1};
  std::atomic<int> pwm_range{-1};
  std::atomic<int> pwm_value{-1};
  std::atomic<bool> soft_created{false};
  std::atomic<int> soft_range{-1};
  std::atomic<int> soft_value{-1};
};

void power_on(pin_state& p) {
  p.mode = -1;
  p.level = 0;
  p.pwm_clock = -1;
  p.pwm_range = -1;
  p.pwm_value = -1;
  p.soft_created = false;
  p.soft_range = -1;
  p.soft_value = -1;
}

std::mutex s_board_mutex;
pin_state s_pins[sim::pin_count];
// Opened and closed under the lock; read without it by the signal path.
std::atomic<int> s_trace_fd{-1};
bool s_recording = false;
std::vector<std::string> s_recorded;

bool valid_pin(int pin) { return pin >= 0 && pin < sim::pin_count; }
bool is_i2c_pin(int pin) { return pin == sim::sda_pin || pin == sim::scl_pin; }

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void notify_i2c_locked() {
  const pin_state& sda = s_pins[sim::sda_pin];
  const pin_state& scl = s_pins[sim::scl_pin];
  sim::i2c::lines_changed(sda.mode.load() == OUTPUT ? sda.level.load() : -1, scl.level.load());
}

void trace_call_locked(const char* call, int a, int b = -1, int c = -1, int argc = 1) {
  std::string text = call;
  if (argc >= 1) text += " " + std::to_string(a);
  if (argc >= 2) text += " " + std::to_string(b);
  if (argc >= 3) text += " " + std::to_string(c);
  sim::detail::trace_locked(text);
}

void open_trace_locked(const char* path) {
  const int old = s_trace_fd.exchange(-1);
  if (old >= 0) close(old);
  if (path != nullptr && *path != '\0') {
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) std::perror("CAR_GPIO_TRACE");
    s_trace_fd = fd;
  }
}

// One whole line on the O_APPEND descriptor: a reader following the file
// never sees half a line, and nothing is buffered in the process.
void write_line(int fd, const char* line, size_t size) {
  ssize_t rc;
  do {
    rc = write(fd, line, size);
  } while (rc < 0 && errno == EINTR);
}

}  // namespace

namespace sim::detail {
void trace_locked(const std::string& text) {
  if (s_recording) s_recorded.push_back(text);
  const int fd = s_trace_fd;
  if (fd < 0) return;
  const std::string line = std::to_string(monotonic_ns()) + " " + text + "\n";
  write_line(fd, line.data(), line.size());
}
}  // namespace sim::detail

namespace sim {

void reset() {
  std::lock_guard lock(s_board_mutex);
  for (auto& p : s_pins) power_on(p);
  s_recording = false;
  s_recorded.clear();
  i2c::reset();
}

#define SIM_READ(field)                            \
  if (!valid_pin(pin)) return -1;                  \
  std::lock_guard lock(s_board_mutex);             \
  return s_pins[pin].field.load();

int pin_mode(int pin) { SIM_READ(mode) }
int pin_level(int pin) { SIM_READ(level) }
int pwm_clock(int pin) { SIM_READ(pwm_clock) }
int pwm_range(int pin) { SIM_READ(pwm_range) }
int pwm_value(int pin) { SIM_READ(pwm_value) }
int softpwm_range(int pin) { SIM_READ(soft_range) }
int softpwm_value(int pin) { SIM_READ(soft_value) }
bool softpwm_created(int pin) {
  if (!valid_pin(pin)) return false;
  std::lock_guard lock(s_board_mutex);
  return s_pins[pin].soft_created.load();
}
#undef SIM_READ

void record(bool on) {
  std::lock_guard lock(s_board_mutex);
  if (on) s_recorded.clear();
  s_recording = on;
}

std::vector<std::string> recorded() {
  std::lock_guard lock(s_board_mutex);
  return s_recorded;
}

void trace_to(const char* path) {
  std::lock_guard lock(s_board_mutex);
  open_trace_locked(path);
}

}  // namespace sim

extern "C" {

int wiringPiSetup(void) {
  std::lock_guard lock(s_board_mutex);
  if (s_trace_fd.load() < 0) open_trace_locked(std::getenv("CAR_GPIO_TRACE"));
  sim::detail::trace_locked("wiringPiSetup");
  return 0;
}

void pinMode(int pin, int mode) {
  if (!valid_pin(pin)) return;
  std::lock_guard lock(s_board_mutex);
  s_pins[pin].mode = mode;
  if (is_i2c_pin(pin)) {
    notify_i2c_locked();
    return;
  }
  trace_call_locked("pinMode", pin, mode, -1, 2);
}

void digitalWrite(int pin, int value) {
  if (!valid_pin(pin)) return;
  std::lock_guard lock(s_board_mutex);
  s_pins[pin].level = value != 0 ? 1 : 0;
  if (is_i2c_pin(pin)) {
    notify_i2c_locked();
    return;
  }
  trace_call_locked("digitalWrite", pin, value, -1, 2);
}

int digitalRead(int pin) {
  if (!valid_pin(pin)) return 0;
  std::lock_guard lock(s_board_mutex);
  const pin_state& p = s_pins[pin];
  if (pin == sim::sda_pin && p.mode.load() != OUTPUT) return sim::i2c::sda_released_level();
  if (p.mode.load() != OUTPUT) return 1;  // an unconnected input floats high (pull-up)
  return p.level.load();
}

void pwmSetClock(int pin, int divisor) {
  if (!valid_pin(pin)) return;
  std::lock_guard lock(s_board_mutex);
  s_pins[pin].pwm_clock = divisor;
  trace_call_locked("pwmSetClock", pin, divisor, -1, 2);
}

void pwmSetRange(int pin, unsigned int range) {
  if (!valid_pin(pin)) return;
  std::lock_guard lock(s_board_mutex);
  s_pins[pin].pwm_range = static_cast<int>(range);
  trace_call_locked("pwmSetRange", pin, static_cast<int>(range), -1, 2);
}

void pwmWrite(int pin, int value) {
  if (!valid_pin(pin)) return;
  std::lock_guard lock(s_board_mutex);
  s_pins[pin].pwm_value = value;
  trace_call_locked("pwmWrite", pin, value, -1, 2);
}

int softPwmCreate(int pin, int initial, int range) {
  if (!valid_pin(pin)) return -1;
  std::lock_guard lock(s_board_mutex);
  pin_state& p = s_pins[pin];
  p.soft_created = true;
  p.soft_range = range;
  p.soft_value = initial;
  trace_call_locked("softPwmCreate", pin, initial, range, 3);
  return 0;
}

void softPwmWrite(int pin, int value) {
  if (!valid_pin(pin)) return;
  std::lock_guard lock(s_board_mutex);
  s_pins[pin].soft_value = value;
  trace_call_locked("softPwmWrite", pin, value, -1, 2);
}

void delay(unsigned int ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void delayMicroseconds(unsigned int us) {
  // As the board's library does: waits under 100 us are timed on the clock
  // rather than slept. A 5 us nanosleep arms a timer and reschedules, which
  // costs several times the wait itself (under a hypervisor some 30 us of CPU
  // each) and stretches every bit of the software I2C bus to 50 us or more;
  // a register read then took 3 to 10 ms instead of under one.
  if (us < 100) {
    const long long end = monotonic_ns() + static_cast<long long>(us) * 1000LL;
    while (monotonic_ns() < end) {
    }
    return;
  }
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // extern "C"

#if !defined(CAR_GPIO_WIRINGPI)
namespace {

// Appends v in decimal at out[n]; returns the new length. No allocation and
// no locale, so a signal handler may use it.
size_t put_decimal(char* out, size_t n, long long v) {
  char digits[24];
  size_t k = 0;
  const bool negative = v < 0;
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    digits[k++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) out[n++] = '-';
  while (k > 0) out[n++] = digits[--k];
  return n;
}

size_t put_text(char* out, size_t n, const char* text) {
  const size_t len = std::strlen(text);
  std::memcpy(out + n, text, len);
  return n + len;
}

}  // namespace

// The signal path: the state's atomic stores, then the trace line, which is
// built on the stack and written with one write(2). clock_gettime, strlen,
// memcpy and write are all async-signal-safe. The board's lock is not taken:
// the handler may have interrupted a thread holding it. So a line from here
// can fall between the lines of other threads' calls, each line still whole;
// and the in-memory recording, which allocates, does not see these writes.
// The I2C lines are never part of a stop, so the chips are not told.
void gpio_write_from_signal(gpio_call call, int pin, int value) {
  if (!valid_pin(pin)) return;
  const char* name = "digitalWrite";
  switch (call) {
    case gpio_call::digital:
      s_pins[pin].level.store(value != 0 ? 1 : 0, std::memory_order_relaxed);
      break;
    case gpio_call::pwm:
      s_pins[pin].pwm_value.store(value, std::memory_order_relaxed);
      name = "pwmWrite";
      break;
    case gpio_call::soft_pwm:
      s_pins[pin].soft_value.store(value, std::memory_order_relaxed);
      name = "softPwmWrite";
      break;
  }
  const int fd = s_trace_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  char line[96];
  size_t n = put_decimal(line, 0, monotonic_ns());
  line[n++] = ' ';
  n = put_text(line, n, name);
  line[n++] = ' ';
  n = put_decimal(line, n, pin);
  line[n++] = ' ';
  n = put_decimal(line, n, value);
  line[n++] = '\n';
  write_line(fd, line, n);
}
#endif
