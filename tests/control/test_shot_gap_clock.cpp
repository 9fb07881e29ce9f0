// The gap between two shots against a wall clock that steps, as a board
// without a real-time clock steps it at time sync. The step needs no root:
// this binary defines the C library's two wall-clock calls itself, and those
// definitions take the place of the library's for every caller in the
// process (a link-time seam). They give the real time, moved by the step.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/delay.h"
#include "control/device_init.h"
#include "control/gpio_control.h"
#include "control/tank_common.h"
#include "modules/logger/mylog.h"
#include "platform/sim/sim_board.h"
#include "tests/support/sandbox.h"
#include "tests/support/sim_chips.h"

using namespace std::chrono_literals;
using cartest::sandbox;

namespace {

std::atomic<long long> s_wall_step_ns{0};

void step(timespec* ts) {
  const long long ns = ts->tv_sec * 1'000'000'000LL + ts->tv_nsec + s_wall_step_ns.load();
  ts->tv_sec = ns / 1'000'000'000LL;
  ts->tv_nsec = ns % 1'000'000'000LL;
}

}  // namespace

// The system call itself, not the library's fast path, so that nothing of
// the library's own clock_gettime is needed.
extern "C" int clock_gettime(clockid_t id, timespec* ts) noexcept {
  const long rc = syscall(SYS_clock_gettime, id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) step(ts);
  return static_cast<int>(rc);
}

extern "C" int gettimeofday(timeval* __restrict tv, void* __restrict) noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

namespace {

constexpr long long c_hour_ns = 3600LL * 1'000'000'000LL;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int count_gap_lines(const sandbox& box) {
  int n = 0;
  for (const auto& line : cartest::read_lines(box.home_path("log/log.log")))
    n += line.find("操作耗时: ") != std::string::npos ? 1 : 0;
  return n;
}

class ShotGap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mylog_init(), 0);
    cartest::board_with_default_chips();
    sim::trace_to(box_.path("trace.log").c_str());
    device_init(203);
    pthread_t tick;
    ASSERT_EQ(pthread_create(&tick, nullptr, thread_time_calculation, nullptr), 0);
    pthread_detach(tick);
  }
  void TearDown() override {
    tank_thread_close();
    sim::trace_to(nullptr);
  }

  // A fire as the message handler carries it out; the monotonic time before it.
  long long fire() {
    const long long t = now_ns();
    device_gpio_control(203, 27, 1);
    tank_shot_stop_control(203, 27, 1);
    return t;
  }

  // Whether the 203 tank's recoil drive (channel 2 to 81) was written after t.
  bool recoil_after(long long t, std::chrono::milliseconds within) const {
    return cartest::wait_until(
        [&] {
          for (const auto& w : cartest::parse_trace(cartest::read_lines(box_.path("trace.log"))))
            if (w.ns >= t && w.call == "pwmWrite 2 81") return true;
          return false;
        },
        within);
  }

  sandbox box_;
};

}  // namespace

TEST_F(ShotGap, TheSeamStepsTheWallClockOnly) {
  const int64_t wall = get_current_time_millis();
  const int64_t mono = monotonic_millis();
  s_wall_step_ns = -c_hour_ns;
  EXPECT_NEAR(static_cast<double>(get_current_time_millis()), static_cast<double>(wall - 3'600'000), 1000.0);
  EXPECT_NEAR(static_cast<double>(monotonic_millis()), static_cast<double>(mono), 1000.0);
  s_wall_step_ns = 0;
}

// 300 ms after a fire, past the 200 ms gap, with the wall clock set back an
// hour in between: the second fire still gets its recoil.
TEST_F(ShotGap, AStepBackLeavesTheNextFireItsRecoil) {
  ASSERT_TRUE(recoil_after(fire(), 1s));
  std::this_thread::sleep_for(300ms);
  s_wall_step_ns = -c_hour_ns;
  EXPECT_TRUE(recoil_after(fire(), 1s));
  EXPECT_EQ(count_gap_lines(box_), 2);
}

// Right after a fire's recoil, well inside the 200 ms gap, with the wall
// clock set forward an hour in between: the second fire gets no recoil of
// its own (only the rest window restarts).
TEST_F(ShotGap, AStepForwardGivesNoRecoilInsideTheGap) {
  ASSERT_TRUE(recoil_after(fire(), 1s));
  s_wall_step_ns = c_hour_ns;
  const long long second = fire();
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(recoil_after(second, 0ms));
  EXPECT_EQ(count_gap_lines(box_), 1);
}
