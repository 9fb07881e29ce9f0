// The service threads in this process: slot start and join, the command
// watchdog's stops and the camera page watcher's pacing (the 5 ms tick is
// tested beside the recoil, tests/control/test_tank_recoil).
// The periodic threads never end, so tests that start one leave the process
// through end_with_threads_running() instead of returning.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/pthread_open.h"
#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "modules/logger/mylog.h"
#include "platform/sim/sim_board.h"
#include "tests/support/sandbox.h"

using namespace std::chrono_literals;
using cartest::read_lines;
using cartest::sandbox;

namespace {

void start_detached(thread_entry entry) {
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, entry, nullptr), 0);
  pthread_detach(t);
}

// The threads still run: returning would run the exit handlers under them.
// Ends the process with the test's verdict instead.
[[noreturn]] void end_with_threads_running(const sandbox& box) {
  std::error_code ec;
  std::filesystem::remove_all(box.root(), ec);
  std::fflush(nullptr);
  std::_Exit(testing::Test::HasFailure() ? 1 : 0);
}

int count_log(const sandbox& box, const std::string& message) {
  int n = 0;
  for (const auto& line : read_lines(box.home_path("log/log.log")))
    n += line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0;
  return n;
}

std::atomic<int> s_ran[c_thread_count];
std::atomic<bool> s_arg_null[c_thread_count];
std::atomic<bool> s_handle_matches[c_thread_count];

template <int Slot>
void* slot_entry(void* arg) {
  s_arg_null[Slot] = arg == nullptr;
  std::this_thread::sleep_for(20ms);  // still running while later slots start
  s_handle_matches[Slot] = pthread_equal(pthread_self(), g_thread[Slot]) != 0;
  s_ran[Slot] = 1;
  return nullptr;
}

}  // namespace

TEST(ServiceThreads, SixSlotsStartInOrderAndAreAllJoined) {
  const thread_entry entries[c_thread_count] = {slot_entry<0>, slot_entry<1>, slot_entry<2>,
                                                slot_entry<3>, slot_entry<4>, slot_entry<5>};
  ASSERT_EQ(thread_start_init(entries), 0);
  thread_end_close();  // returns only when every slot has ended
  for (int s = 0; s < c_thread_count; ++s) {
    EXPECT_EQ(s_ran[s].load(), 1) << s;
    EXPECT_TRUE(s_arg_null[s].load()) << s;
    EXPECT_TRUE(s_handle_matches[s].load()) << s;
  }
}

TEST(ServiceThreads, WatchdogStopsAtTheFifthTickAfterTheLastCommand) {
  sandbox box;
  ASSERT_EQ(mylog_init(), 0);
  sim::reset();
  device_init(101);
  // One stop of the car: its rest, then the nine digital pins that are not the alarm's.
  sim::record(true);
  device_stop(101);
  const auto one_stop = sim::recorded();
  sim::record(true);
  start_detached(thread_exit_time);

  // Idle: a stop on every tick, the counter shown as 6 outside the lock.
  ASSERT_TRUE(cartest::wait_until([&] { return sim::recorded().size() >= 3 * one_stop.size(); }, 5s));
  {
    std::lock_guard lock(g_exit_count_mutex);
    EXPECT_EQ(g_devcontrol_exit_count.load(), 6);
    const auto rec = sim::recorded();
    ASSERT_EQ(rec.size() % one_stop.size(), 0u);
    for (size_t i = 0; i < rec.size(); ++i) EXPECT_EQ(rec[i], one_stop[i % one_stop.size()]) << i;
  }

  // One command: no stop until the counter has passed 4 again.
  device_exit_count_reset();
  const auto command = std::chrono::steady_clock::now();
  size_t before = 0;
  {
    std::lock_guard lock(g_exit_count_mutex);
    ASSERT_LE(g_devcontrol_exit_count.load(), 4);
    before = sim::recorded().size();
  }
  int last_count = 0;
  size_t now_size = before;
  while (now_size == before) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(g_exit_count_mutex);
    now_size = sim::recorded().size();
    last_count = g_devcontrol_exit_count.load();
    if (now_size == before) {
      ASSERT_LE(last_count, 4);
    }
    ASSERT_LT(std::chrono::steady_clock::now() - command, 5s);
  }
  const auto waited = std::chrono::steady_clock::now() - command;
  EXPECT_EQ(last_count, 6);
  EXPECT_EQ(now_size - before, one_stop.size()) << "exactly one stop";
  EXPECT_GE(waited, 390ms) << "four whole ticks at least";
  EXPECT_LT(waited, 2s);
  end_with_threads_running(box);
}

TEST(ServiceThreads, CameraWatcherWaitsForTheFlagAndPausesBetweenChecks) {
  sandbox box;
  ASSERT_EQ(mylog_init(), 0);
  box.answer("pgrep", "4242\n");  // a browser runs (one this process did not start)
  g_webrtc_index = 0;
  start_detached(thread_open_browser);
  ASSERT_TRUE(cartest::wait_until([&] { return !box.calls("pkill").empty(); }, 5s));
  EXPECT_EQ(box.calls("pkill"), (std::vector<std::vector<std::string>>{{"pkill", "chromium"}}));
  std::this_thread::sleep_for(300ms);  // past the (scaled) 3 s start pause
  EXPECT_TRUE(box.calls("pgrep").empty()) << "no check before the flag";
  EXPECT_TRUE(box.calls("su").empty());

  g_webrtc_index = 1;
  std::this_thread::sleep_for(1s);
  // 200 ms between checks: about five in a second, never back to back.
  EXPECT_LE(box.calls("pgrep").size(), 8u);
  EXPECT_TRUE(box.calls("su").empty());
  EXPECT_EQ(count_log(box, "[INFO] open cam"), 0);
  end_with_threads_running(box);
}
