// The tasks that write outputs of their own accord, the recoil and the turret
// limit, write under the watchdog's lock: a stop is never interleaved with
// their writes. On the simulated board, a thread makes the watchdog's stop
// again and again, under its lock as the watchdog does, while commands from
// another thread keep the task writing; every stop must then appear in the
// recording whole, its writes one after the other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/service_thread.h"
#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "control/gpio_control.h"
#include "control/tank_common.h"
#include "modules/logger/mylog.h"
#include "platform/sim/sim_board.h"
#include "tests/support/sandbox.h"
#include "tests/support/sim_chips.h"

using namespace std::chrono_literals;
using strings = std::vector<std::string>;

namespace {

struct split {
  int stops = 0;        // whole stops found
  int task_writes = 0;  // writes between them but the commands' own
  std::string broken;   // the first write that is neither, with its place
};

// The recording cut into whole stops and single writes of the allowed kinds.
split split_recording(const strings& rec, const strings& stop, const std::set<std::string>& allowed,
                      const std::string& command_write) {
  split out;
  size_t i = 0;
  while (i < rec.size()) {
    if (rec.size() - i >= stop.size() && std::equal(stop.begin(), stop.end(), rec.begin() + i)) {
      ++out.stops;
      i += stop.size();
    } else if (rec[i] == command_write) {
      ++i;
    } else if (allowed.count(rec[i]) != 0) {
      ++out.task_writes;
      ++i;
    } else {
      out.broken = rec[i] + " at " + std::to_string(i) + " of " + std::to_string(rec.size());
      return out;
    }
  }
  return out;
}

struct task_case {
  const char* name;
  const char* sensors;   // the converter's inputs
  int pin;               // the command that keeps the task writing
  std::chrono::microseconds command_every;
  std::chrono::microseconds stop_every;
  std::string command_write;  // what that command writes
  strings task_writes;        // what the task writes
};

}  // namespace

class TaskWrites : public ::testing::TestWithParam<task_case> {};

TEST_P(TaskWrites, AStopIsNeverInterleavedWithATasksWrites) {
  const task_case& c = GetParam();
  cartest::sandbox box;
  ASSERT_EQ(mylog_init(), 0);
  cartest::board_with_default_chips();
  cartest::use_sensors(box, c.sensors);
  device_init(203);
  // The 5 ms tick the recoil's window is counted in; it never ends.
  ASSERT_TRUE(service_thread_detached("tick", [] { thread_time_calculation(nullptr); }));

  sim::record(true);
  {
    std::lock_guard lock(watchdog_lock());
    device_stop(203);
  }
  const strings stop = cartest::recorded_pin_calls();
  ASSERT_GE(stop.size(), 5u);

  // The first command starts the task (a fire the recoil, a turret motor
  // the limit).
  {
    auto lock = device_exit_count_reset();
    device_pin_command(203, c.pin, 1);
  }
  std::atomic<bool> done{false};
  std::atomic<int> stops_made{0};
  sim::record(true);
  std::thread stopper([&] {
    while (!done.load()) {
      {
        std::lock_guard lock(watchdog_lock());
        device_stop(203);
      }
      stops_made.fetch_add(1);
      std::this_thread::sleep_for(c.stop_every);  // room for the others to take the lock
    }
  });
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    {
      auto lock = device_exit_count_reset();
      device_pin_command(203, c.pin, 1);
    }
    std::this_thread::sleep_for(c.command_every);
  }
  done.store(true);
  stopper.join();
  tank_thread_close();
  const strings rec = cartest::recorded_pin_calls();
  sim::record(false);

  const split s = split_recording(rec, stop, {c.task_writes.begin(), c.task_writes.end()}, c.command_write);
  EXPECT_EQ(s.broken, "") << "a stop was interleaved with another write";
  EXPECT_EQ(s.stops, stops_made.load());
  EXPECT_GT(s.task_writes, 10) << "the task wrote too little to show anything";
  std::printf("%s: %d stops, %d writes of the task between them\n", c.name, s.stops, s.task_writes);
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, TaskWrites,
    ::testing::Values(
        // Fires 250 ms apart: each one's recoil drive and its rest window.
        task_case{"recoil", "ain2=1.0\n", 27, 250ms, 100us, "softPwmWrite 27 38",
                  {"pwmWrite 21 69", "pwmWrite 2 81", "pwmWrite 2 75", "pwmWrite 21 75"}},
        // The turret inside its left limit band (165 degrees), its left
        // motor turned on again and again: the task switches it off.
        task_case{"turret limit", "ain2=2.3\n", 5, 50us, 100us, "softPwmWrite 5 35", {"softPwmWrite 5 0"}}),
    [](const ::testing::TestParamInfo<task_case>& info) {
      return info.index == 0 ? std::string("Recoil") : std::string("TurretLimit");
    });

// The way out: the stop for good keeps the watchdog's lock for the rest of
// the process, and the recoil still inside its rest window wants it for its
// next burst. Its writes are ended first, so the close that follows the stop
// (as the signal thread runs them) finds the task leaving, not waiting for
// the lock for good.
TEST(TaskWritesWayOut, TheCloseAfterTheStopForGoodDoesNotWaitForTheTask) {
  cartest::sandbox box;
  ASSERT_EQ(mylog_init(), 0);
  cartest::board_with_default_chips();
  device_init(203);
  ASSERT_TRUE(service_thread_detached("tick", [] { thread_time_calculation(nullptr); }));
  {
    auto lock = device_exit_count_reset();
    device_pin_command(203, 27, 1);
  }
  // Inside the rest window: a burst every pass.
  ASSERT_TRUE(cartest::wait_until([] { return device_delay_count() > 20; }, 10s));
  ASSERT_LT(device_delay_count(), 40) << "the window closed before the stop";
  device_stop_for_good();
  std::this_thread::sleep_for(20ms);  // passes that would now wait for the lock

  std::mutex mutex;
  std::condition_variable closed;
  bool done = false;
  std::thread closer([&] {
    tank_thread_close();
    std::lock_guard lock(mutex);
    done = true;
    closed.notify_all();
  });
  std::unique_lock lock(mutex);
  if (!closed.wait_for(lock, 10s, [&] { return done; })) {
    ADD_FAILURE() << "the close waits for a task that waits for the watchdog's lock";
    std::fflush(nullptr);
    std::_Exit(1);  // the closer cannot be joined
  }
  lock.unlock();
  closer.join();
  EXPECT_FALSE(recoil_task_running());
  // The process ends with the lock held, as the vehicle's does.
  std::fflush(nullptr);
  std::_Exit(testing::Test::HasFailure() ? 1 : 0);
}
