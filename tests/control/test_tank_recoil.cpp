// Tank firing recoil against the simulated board with the real 5 ms tick
// thread: the tick count and the tick thread's sleep while it is held, the
// drive of a qualifying fire, the rest window, the release, the recoil drive
// table and the close of both endless tasks.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "control/gpio_control.h"
#include "control/tank_common.h"
#include "modules/logger/mylog.h"
#include "platform/sim/sim_board.h"
#include "sensors/softiic.h"
#include "tests/support/sandbox.h"
#include "tests/support/sim_chips.h"

using namespace std::chrono_literals;
using cartest::sandbox;
using strings = std::vector<std::string>;

namespace {

std::vector<std::string> log_messages(const sandbox& box) {
  std::vector<std::string> out;
  for (const auto& line : cartest::read_lines(box.home_path("log/log.log"))) {
    const size_t close = line.find("] ");
    if (close != std::string::npos) out.push_back(line.substr(close + 2));
  }
  return out;
}

int count_messages(const std::vector<std::string>& messages, const std::string& message) {
  int n = 0;
  for (const auto& m : messages) n += m == message ? 1 : 0;
  return n;
}

// "操作耗时: <digits> 毫秒"
int count_gap_lines(const std::vector<std::string>& messages) {
  const std::string head = "操作耗时: ", tail = " 毫秒";
  int n = 0;
  for (const auto& m : messages) {
    if (m.size() <= head.size() + tail.size() || m.compare(0, head.size(), head) != 0 ||
        m.compare(m.size() - tail.size(), tail.size(), tail) != 0) {
      continue;
    }
    const std::string digits = m.substr(head.size(), m.size() - head.size() - tail.size());
    n += digits.find_first_not_of("0123456789") == std::string::npos ? 1 : 0;
  }
  return n;
}

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using cartest::trace_line;

std::vector<trace_line> read_trace(const std::string& path) { return cartest::parse_trace(cartest::read_lines(path)); }

// The hardware-channel writes of the trace from a moment on, in milliseconds
// after it.
struct channel_write {
  double ms;
  std::string call;
};

std::vector<channel_write> channel_writes_after(const std::vector<trace_line>& trace, long long from_ns) {
  std::vector<channel_write> out;
  for (const auto& t : trace) {
    if (t.ns >= from_ns && t.call.rfind("pwmWrite ", 0) == 0) out.push_back({(t.ns - from_ns) / 1e6, t.call});
  }
  return out;
}

// A fire that restarts the count without a second drive: the rest pair comes
// back once the restarted count passes the recoil ticks (the writes given end
// where it leaves the window); nothing else reaches the channels.
void expect_only_the_restarted_window(const std::vector<channel_write>& writes) {
  for (const auto& w : writes) {
    EXPECT_TRUE(w.call == "pwmWrite 2 75" || w.call == "pwmWrite 21 75") << w.call;
    EXPECT_GE(w.ms, 45.0) << w.call;
  }
  EXPECT_GE(writes.size(), 10u);
}

// The pin writes recorded so far, without the limit task's bus transactions.
strings pin_writes() { return cartest::recorded_pin_calls(); }

std::atomic<bool> s_tick_started{false};

class TankRecoil : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mylog_init(), 0);
    // The limit task reads the converter from a tank's first command on:
    // the simulated chips with their defaults (0 V, inside the travel) on an
    // idle bus.
    cartest::board_with_default_chips();
    sim::trace_to(box_.path("trace.log").c_str());
  }
  void TearDown() override {
    tank_thread_close();
    sim::trace_to(nullptr);
  }

  // The real 5 ms tick thread; it never ends, so it is left detached.
  static void start_ticks() {
    if (s_tick_started.exchange(true)) return;
    pthread_t tick;
    ASSERT_EQ(pthread_create(&tick, nullptr, thread_time_calculation, nullptr), 0);
    pthread_detach(tick);
  }

  void bring_up(int type) {
    type_ = type;
    device_init(type);
    start_ticks();
  }

  // A pin command as the message handler carries it out: the pin first, then
  // the recoil. Returns the monotonic time just before it.
  long long command(int pin, int value) {
    const long long t = now_ns();
    device_pin_command(type_, pin, value);
    return t;
  }

  std::vector<trace_line> trace() const { return read_trace(box_.path("trace.log")); }

  // A fire resets the tick count; by the look this thread may have lost the
  // processor for a while, and the ticks can have added one at once (a pause
  // under way) and one per 5 ms pause since.
  static void expect_ticks_reset_since(long long from_ns) {
    const int count = device_delay_count();
    EXPECT_LE(count, (now_ns() - from_ns) / 5'000'000 + 1) << "the fire did not reset the ticks";
  }

  bool wait_trace_after(long long from_ns, const std::string& call, std::chrono::milliseconds timeout) const {
    return cartest::wait_until(
        [&] {
          for (const auto& w : channel_writes_after(trace(), from_ns)) {
            if (w.call == call) return true;
          }
          return false;
        },
        timeout);
  }

  // Waits until the rest window has closed: the tick count has passed the
  // window's end (the task's own measure, which a loaded machine or the
  // emulator stretches in wall time), and a pass that read the count just
  // before has had time to finish.
  void wait_until_the_window_closed() const {
    const int window_end = find_model(type_)->recoil->recoil_ticks + 29;
    EXPECT_TRUE(cartest::wait_until([&] { return device_delay_count() > window_end + 1; }, 10s));
    std::this_thread::sleep_for(50ms);
  }

  // The channel writes from a moment on until the rest window has closed;
  // nothing may follow them.
  std::vector<channel_write> writes_until_the_window_closed(long long from_ns) const {
    wait_until_the_window_closed();
    auto writes = channel_writes_after(trace(), from_ns);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(channel_writes_after(trace(), from_ns).size(), writes.size()) << "a write after the window closed";
    return writes;
  }

  sandbox box_;
  int type_ = 0;
};

// The tick thread with its kernel thread id, for its scheduling counters.
std::atomic<pid_t> s_tick_tid{0};

void* tick_with_tid(void* arg) {
  s_tick_tid = gettid();
  return thread_time_calculation(arg);
}

void start_tick_with_tid() {
  pthread_t tick;
  ASSERT_EQ(pthread_create(&tick, nullptr, tick_with_tid, nullptr), 0);
  pthread_detach(tick);
  ASSERT_TRUE(cartest::wait_until([] { return s_tick_tid.load() != 0; }, 5s));
}

// How often the thread has gone to sleep of its own accord: every pause and
// every wait on a condition counts one.
long long voluntary_switches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(24));
  }
  return -1;
}

}  // namespace

TEST(TickThread, CountSaturatesAt5000AndRestartsAfterAReset) {
  using clock = std::chrono::steady_clock;
  device_delay_count_set(4990);
  start_tick_with_tid();
  // Sampled back to back on the way up and a while held: the count must never
  // be seen above 5000.
  int highest = 0;
  const auto give_up = clock::now() + 10s;
  std::optional<clock::time_point> held;
  while (clock::now() < give_up && (!held || clock::now() - *held < 100ms)) {
    highest = std::max(highest, device_delay_count());
    if (highest == 5000 && !held) held = clock::now();
  }
  EXPECT_EQ(highest, 5000);

  // A fire command. This thread may lose the processor anywhere in between;
  // what the ticks can have added since the reset is bounded by the time
  // taken: at most one tick at once (one whose pause was under way), then one
  // per 5 ms pause.
  auto ticks_since = [](clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - from).count() / 5 + 1;
  };
  const auto reset = clock::now();
  device_delay_count_reset();
  const int first = device_delay_count();
  EXPECT_LE(first, ticks_since(reset)) << "the count did not start again from 0";
  ASSERT_TRUE(cartest::wait_until([] { return device_delay_count() >= 10; }, 10s)) << "it counts on";
  std::this_thread::sleep_for(200ms);
  const int after = device_delay_count();
  EXPECT_LE(after, ticks_since(reset));
}

// Held at 5000 the thread sleeps until a reset instead of waking 200 times a
// second; the reset wakes it, and from then on it counts as before.
TEST(TickThread, SleepsWhileTheCountIsHeldAndAResetWakesIt) {
  device_delay_count_set(4998);
  start_tick_with_tid();
  const pid_t tid = s_tick_tid.load();
  ASSERT_TRUE(cartest::wait_until([] { return device_delay_count() == 5000; }, 5s));
  std::this_thread::sleep_for(20ms);  // into its wait
  const long long before = voluntary_switches(tid);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(voluntary_switches(tid) - before, 2) << "about 100 in 500 ms while it counted on at 5000";
  EXPECT_EQ(device_delay_count(), 5000);

  for (int fire = 0; fire < 3; ++fire) {
    const auto reset = std::chrono::steady_clock::now();
    device_delay_count_reset();
    // Woken, it counts on (about 20 in 100 ms), never faster than its pause.
    EXPECT_TRUE(cartest::wait_until([] { return device_delay_count() >= 5; }, 10s)) << fire;
    std::this_thread::sleep_for(100ms);
    const int count = device_delay_count();
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - reset).count();
    EXPECT_LE(count, elapsed_ms / 5 + 1) << fire;
    device_delay_count_set(4999);  // let it run into the ceiling again
    ASSERT_TRUE(cartest::wait_until([] { return device_delay_count() == 5000; }, 5s)) << fire;
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(TankRecoil, FirstFireDrivesAtOnceThenHoldsTheRestWindow) {
  bring_up(203);
  const long long fire = command(27, 1);
  expect_ticks_reset_since(fire);
  EXPECT_EQ(shot_state(), 1);
  EXPECT_TRUE(recoil_task_running());
  const auto writes = writes_until_the_window_closed(fire);

  ASSERT_GE(writes.size(), 4u);
  // The recoil drive first, pin 21 before pin 2. The task drives only while
  // the tick count is within the row's recoil ticks, so a drive at all is one
  // in time by the tick thread's own clock; the wall clock only bounds a drive
  // that waited for something else, loosely enough for a loaded machine and
  // the emulator.
  EXPECT_EQ(writes[0].call, "pwmWrite 21 69");
  EXPECT_EQ(writes[1].call, "pwmWrite 2 81");
  EXPECT_LT(writes[1].ms, cartest::under_emulator() ? 500.0 : 200.0);
  // Then only the rest pair, repeated through the window (never within the
  // first 50 ms) and then no more.
  size_t rest = 0;
  for (size_t i = 2; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].call, (i % 2 == 0) ? "pwmWrite 2 75" : "pwmWrite 21 75") << i;
    EXPECT_GE(writes[i].ms, 50.0) << writes[i].call;
    ++rest;
  }
  EXPECT_GE(rest, 10u);

  const auto log = log_messages(box_);
  EXPECT_EQ(count_gap_lines(log), 1);
  EXPECT_EQ(count_messages(log, "线程池打开"), 1);
}

TEST_F(TankRecoil, Tank202DrivesPin2AloneAndReleaseRestsAtOnce) {
  bring_up(202);
  const long long fire = command(27, 1);
  ASSERT_TRUE(wait_trace_after(fire, "pwmWrite 2 69", 1s));
  wait_until_the_window_closed();

  // Release: both channels to rest on the calling thread, the ticks run on.
  sim::record(true);
  command(27, 0);
  EXPECT_EQ(pin_writes(), (strings{"softPwmWrite 27 0", "pwmWrite 2 75", "pwmWrite 21 75"}));
  EXPECT_EQ(shot_state(), 2);
  EXPECT_GT(device_delay_count(), 15);

  // A fire 300 ms after the release qualifies again; pin 21 is not driven.
  std::this_thread::sleep_for(300ms);
  const long long again = command(27, 1);
  ASSERT_TRUE(wait_trace_after(again, "pwmWrite 2 69", 1s));
  std::this_thread::sleep_for(20ms);
  const auto writes = channel_writes_after(trace(), again);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0].call, "pwmWrite 2 69");
  for (const auto& w : writes) {
    if (w.ms < 50.0) {
      EXPECT_NE(w.call.rfind("pwmWrite 21", 0), 0u) << w.call << " at " << w.ms;
    }
  }
  // Logged just after the drive.
  EXPECT_TRUE(cartest::wait_until([&] { return count_gap_lines(log_messages(box_)) == 2; }, 2s));
  EXPECT_EQ(shot_state(), 1);
}

TEST_F(TankRecoil, FireWithinTheGapOnlyRestartsTheWindow) {
  bring_up(204);
  const long long first = command(27, 1);
  const auto first_done = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_trace_after(first, "pwmWrite 2 81", 1s));
  // Well within the tanks' 200 ms gap, counted from the first command's end
  // whatever the wait above took, and with room for a late wake-up.
  std::this_thread::sleep_until(first_done + 130ms);
  const int64_t first_end = shot_time_end();
  expect_ticks_reset_since(command(27, 1));
  ASSERT_LE(shot_time_start() - first_end, 200) << "too late for a fire within the gap";
  // A pass that read the old count just before the reset may still write
  // one rest pair; everything from 5 ms on follows the restarted count.
  const long long second = now_ns() + 5'000'000;

  const auto writes = writes_until_the_window_closed(second);
  ASSERT_FALSE(writes.empty());
  expect_only_the_restarted_window(writes);
  EXPECT_EQ(count_gap_lines(log_messages(box_)), 1);
}

// Once the window has closed the task sleeps; a fire too close to a release
// to qualify must still wake it, or the restarted window is never held.
TEST_F(TankRecoil, FireWithinTheGapAfterTheWindowClosedStillHoldsTheWindow) {
  bring_up(203);
  const long long first = command(27, 1);
  ASSERT_TRUE(wait_trace_after(first, "pwmWrite 2 81", 1s));
  wait_until_the_window_closed();  // the task sleeps
  command(27, 0);
  std::this_thread::sleep_for(100ms);
  const long long second = command(27, 1);  // 100 ms after the release: no drive

  const auto writes = writes_until_the_window_closed(second);
  expect_only_the_restarted_window(writes);
  EXPECT_EQ(count_gap_lines(log_messages(box_)), 1);
}

TEST_F(TankRecoil, ReleaseBeforeTheFirstFireNeverStartsTheTask) {
  bring_up(203);
  sim::record(true);
  command(27, 0);
  EXPECT_EQ(pin_writes(), (strings{"softPwmWrite 27 0", "pwmWrite 2 75", "pwmWrite 21 75"}));
  EXPECT_EQ(shot_state(), 2);

  device_delay_count_set(3000);
  const long long fire = command(27, 1);
  expect_ticks_reset_since(fire);  // the fire still resets the ticks
  EXPECT_EQ(shot_state(), 1);
  std::this_thread::sleep_for(300ms);
  command(27, 1);
  std::this_thread::sleep_for(300ms);

  EXPECT_FALSE(recoil_task_running());
  EXPECT_TRUE(channel_writes_after(trace(), fire).empty());
  const auto log = log_messages(box_);
  EXPECT_EQ(count_messages(log, "线程池打开"), 0);
  EXPECT_EQ(count_gap_lines(log), 0);
}

TEST_F(TankRecoil, OtherPinsMoveOnlyTheStartTime) {
  bring_up(204);
  command(27, 1);
  const int64_t end = shot_time_end();
  ASSERT_GT(end, 0);
  std::this_thread::sleep_for(20ms);
  command(26, 1);
  EXPECT_GE(shot_time_start(), end + 10);
  EXPECT_EQ(shot_time_end(), end);
  EXPECT_EQ(shot_state(), 1);
  EXPECT_EQ(count_messages(log_messages(box_), "非27引脚"), 1);
}

TEST_F(TankRecoil, ModelsWithoutARecoilRowReportEveryCommand) {
  for (int type : {206, 101, 301, 401, 0}) {
    tank_shot_stop_control(type, 27, 1);
    tank_shot_stop_control(type, 5, 0);
    const std::string expected = "Error: Device stop ID " + std::to_string(type) + " not found!";
    EXPECT_EQ(count_messages(log_messages(box_), expected), 2) << type;
  }
  EXPECT_FALSE(recoil_task_running());
}

TEST_F(TankRecoil, DriveTableByLevelAndTank) {
  struct row {
    int type;
    int level;
    strings writes;
  };
  const strings rest = {"pwmWrite 2 75", "pwmWrite 21 75"};
  const std::vector<row> rows = {
      {202, 0, rest},
      {202, 49, rest},
      {202, 50, {"pwmWrite 2 71"}},
      {202, 60, {"pwmWrite 2 71"}},
      {202, 61, {"pwmWrite 2 70"}},
      {202, 70, {"pwmWrite 2 70"}},
      {202, 79, {"pwmWrite 2 70"}},
      {202, 80, {"pwmWrite 2 69"}},
      {202, 255, {"pwmWrite 2 52"}},
      {203, 0, rest},
      {203, 49, rest},
      {203, 50, {"pwmWrite 2 79", "pwmWrite 21 71"}},
      {203, 60, {"pwmWrite 2 79", "pwmWrite 21 71"}},
      {203, 61, {"pwmWrite 2 80", "pwmWrite 21 70"}},
      {203, 70, {"pwmWrite 2 80", "pwmWrite 21 70"}},
      {203, 71, {"pwmWrite 21 70", "pwmWrite 2 80"}},
      {203, 80, {"pwmWrite 21 69", "pwmWrite 2 81"}},
      {203, 255, {"pwmWrite 21 52", "pwmWrite 2 98"}},
      {204, 80, {"pwmWrite 21 69", "pwmWrite 2 81"}},
      {204, 255, {"pwmWrite 21 52", "pwmWrite 2 98"}},
  };
  for (const auto& r : rows) {
    device_init(r.type);
    tank_shot_stop_control(r.type, 5, 1);  // no recoil
    sim::record(true);
    tank_shot_back(static_cast<uint8_t>(r.level));
    EXPECT_EQ(pin_writes(), r.writes) << r.type << " level " << r.level;
  }
}

TEST_F(TankRecoil, CloseEndsBothTasks) {
  bring_up(202);
  command(27, 1);
  command(5, 1);  // a turret motor on: the limit task reads and logs its band
  ASSERT_TRUE(cartest::wait_until([&] { return count_messages(log_messages(box_), "limit stop") > 0; }, 5s));
  ASSERT_TRUE(recoil_task_running());
  ASSERT_TRUE(turret_limit_running());
  tank_thread_close();  // returns only when both loops have ended
  EXPECT_FALSE(recoil_task_running());
  EXPECT_FALSE(turret_limit_running());
  tank_thread_close();  // nothing left to release
}
