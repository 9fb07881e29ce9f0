// The service threads in this process: the table's start and join, the command
// watchdog's stops and the camera page watcher's pacing and back-off (the 5 ms
// tick is tested beside the recoil, tests/control/test_tank_recoil).
// The periodic threads never end, so tests that start one leave the process
// through end_with_threads_running() instead of returning.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "app/service_table.h"
#include "common/settings.h"
#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "platform/sim/sim_board.h"
#include "tests/support/sandbox.h"

using namespace std::chrono_literals;
using cartest::read_lines;
using cartest::sandbox;

namespace {

// A service thread's entry on a thread of the test's own.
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

// The camera watcher's home: its pauses scaled by 0.1, the log up, the car's
// topics known, and no browser running but the ones the test starts.
void camera_watcher_home(sandbox& box) {
  setenv("CAR_PAUSE_SCALE", "0.1", 1);
  car_settings_reload();
  ASSERT_EQ(mylog_init(), 0);
  device_topics_set("12010100000001");
  box.answer("pgrep", "", 1);
}

std::atomic<int> s_ran[c_thread_count];
std::atomic<bool> s_arg_null[c_thread_count];
std::atomic<bool> s_name_matches[c_thread_count];

constexpr const char* c_slot_names[c_thread_count] = {"watchdog", "heartbeat", "browser", "mqtt", "tick", "audio"};

template <int Slot>
void* slot_entry(void* arg) {
  s_arg_null[Slot] = arg == nullptr;
  std::this_thread::sleep_for(20ms);  // still running while later slots start
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  s_name_matches[Slot] = std::string(name) == c_slot_names[Slot];
  s_ran[Slot] = 1;
  return nullptr;
}

// A table of the test's entries under the controller's names.
std::vector<service_row> rows_of(const std::vector<thread_entry>& entries) {
  std::vector<service_row> rows;
  for (size_t i = 0; i < entries.size(); ++i) rows.push_back({c_slot_names[i], entries[i], nullptr});
  return rows;
}

}  // namespace

TEST(ServiceThreads, SixSlotsStartInOrderAndAreAllJoined) {
  const auto rows = rows_of({slot_entry<0>, slot_entry<1>, slot_entry<2>, slot_entry<3>, slot_entry<4>, slot_entry<5>});
  ASSERT_EQ(thread_start_init(rows.data(), c_thread_count), 0);
  thread_end_close();  // returns only when every slot has ended
  for (int s = 0; s < c_thread_count; ++s) {
    EXPECT_EQ(s_ran[s].load(), 1) << s;
    EXPECT_TRUE(s_arg_null[s].load()) << s;
    EXPECT_TRUE(s_name_matches[s].load()) << s << " runs as " << c_slot_names[s];
  }
}

// A service thread whose entry throws takes the vehicle to rest and ends the
// process with status 1, its log naming the thread.
TEST(ServiceThreads, AnExceptionLeavingAThreadStopsTheVehicleAndEndsTheProcess) {
  sandbox box;
  ASSERT_EQ(mylog_init(), 0);
  sim::reset();
  device_init(101);
  auto throwing = [](void*) -> void* { throw std::runtime_error("lost"); };
  const auto rows = rows_of({slot_entry<0>, slot_entry<1>, slot_entry<2>, slot_entry<3>, throwing, slot_entry<5>});
  EXPECT_EXIT(
      {
        sim::record(true);
        thread_start_init(rows.data(), c_thread_count);
        thread_end_close();
        std::_Exit(0);  // not reached: the thrown slot ends the process first
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EQ(count_log(box, "service thread tick ended by an exception; stopping"), 1);
}

// At boot the display comes up 9 s after the watcher's first attempt: the
// browser cannot open it until then ("Missing X server"), and neither can the
// display probe. The page opens within a second of the display becoming
// usable, not at the next step of a back-off grown meanwhile. Then the
// browser starts and dies four times with the display up: those ends still
// climb the ladder (scaled by 0.1: 200 ms plus 0.1, 0.2, 0.4, 0.8 s), until
// the fifth stays up.
TEST(ServiceThreads, CameraWatcherOpensThePageAsSoonAsTheDisplayIsUpAndBacksOffFromCrashes) {
  sandbox box;
  ASSERT_NO_FATAL_FAILURE(camera_watcher_home(box));
  const std::string up = box.path("display_up_ns"), starts = box.path("starts");
  box.script("su", "[ \"$1 $2 $3\" = '- orangepi -c' ] && exec /bin/sh -c \"$4\"\n");
  // The display's time is set by the first browser start: 9 s later.
  box.script("chromium-browser",
             "now=$(date +%s%N)\n"
             "[ -f " + up + " ] || echo $((now + 9000000000)) > " + up + "\n"
             "if [ \"$now\" -lt \"$(cat " + up + ")\" ]; then\n"
             "  echo \"$now down\" >> " + starts + "; echo 'Missing X server or $DISPLAY' >&2; exit 1\n"
             "fi\n"
             "echo \"$now up\" >> " + starts + "\n"
             "[ \"$(grep -c up " + starts + ")\" -le 4 ] && { sleep 0.1; exit 1; }\n"
             "sleep 3\n");
  box.script("xdotool",
             "[ \"$1\" = getdisplaygeometry ] || exit 0\n"
             "if [ -f " + up + " ] && [ \"$(date +%s%N)\" -ge \"$(cat " + up + ")\" ]; then echo '1920 1080'; exit 0; fi\n"
             "echo \"Error: Can't open display: :0\" >&2; exit 1\n");
  webrtc_ready_set(true);
  start_detached(thread_open_browser);
  const auto ups = [&] {
    std::vector<double> at;
    for (const auto& line : read_lines(starts))
      if (line.size() > 3 && line.compare(line.size() - 3, 3, " up") == 0) at.push_back(std::stod(line) / 1e9);
    return at;
  };
  ASSERT_TRUE(cartest::wait_until([&] { return ups().size() >= 5; }, 60s));
  const std::vector<double> at = ups();
  const double display_up = std::stod(sandbox::read_file(up)) / 1e9;
  EXPECT_GE(at[0], display_up);
  EXPECT_LT(at[0] - display_up, 1.0);
  std::printf("the page opened %.2f s after the display came up\n", at[0] - display_up);
  // Waiting for the display costs probes, not browser starts: one start
  // when the wait begins, and one more each time it gives up on the display
  // (after 30 s, 3.2 s here), where retrying every 200 ms made some 45.
  int down_starts = 0;
  for (const auto& line : read_lines(starts)) down_starts += line.find(" down") != std::string::npos;
  EXPECT_GE(down_starts, 1);
  EXPECT_LE(down_starts, 4);
  // With the display up, each early end takes the pause a step up.
  const double least[] = {0.3, 0.4, 0.6, 1.0};
  for (size_t i = 0; i < std::size(least); ++i) EXPECT_GE(at[i + 1] - at[i], least[i]) << "gap " << i + 1;
  end_with_threads_running(box);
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
    std::lock_guard lock(watchdog_lock());
    EXPECT_EQ(watchdog_count(), 6);
    const auto rec = sim::recorded();
    ASSERT_EQ(rec.size() % one_stop.size(), 0u);
    for (size_t i = 0; i < rec.size(); ++i) EXPECT_EQ(rec[i], one_stop[i % one_stop.size()]) << i;
  }

  // One command: no stop until the counter has passed 4 again.
  device_exit_count_reset();
  const auto command = std::chrono::steady_clock::now();
  size_t before = 0;
  {
    std::lock_guard lock(watchdog_lock());
    ASSERT_LE(watchdog_count(), 4);
    before = sim::recorded().size();
  }
  int last_count = 0;
  size_t now_size = before;
  while (now_size == before) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(watchdog_lock());
    now_size = sim::recorded().size();
    last_count = watchdog_count();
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
  webrtc_ready_set(false);
  start_detached(thread_open_browser);
  ASSERT_TRUE(cartest::wait_until([&] { return !box.calls("pkill").empty(); }, 5s));
  EXPECT_EQ(box.calls("pkill"), (std::vector<std::vector<std::string>>{{"pkill", "chromium"}}));
  std::this_thread::sleep_for(300ms);  // past the (scaled) 3 s start pause
  EXPECT_TRUE(box.calls("pgrep").empty()) << "no check before the flag";
  EXPECT_TRUE(box.calls("su").empty());

  webrtc_ready_set(true);
  std::this_thread::sleep_for(1s);
  // 200 ms between checks: about five in a second, never back to back.
  EXPECT_LE(box.calls("pgrep").size(), 8u);
  EXPECT_TRUE(box.calls("su").empty());
  EXPECT_EQ(count_log(box, "[INFO] open cam"), 0);
  end_with_threads_running(box);
}

// A browser that ends as soon as it starts is reopened after a growing pause;
// one that has stayed up a while is followed by the short pause again. The
// seconds of the ladder are scaled by 0.1 here: 200 ms plus 0.1, 0.2, 0.4,
// 0.8, 1.6 s, and "a while" is 2 s.
TEST(ServiceThreads, CameraWatcherBacksOffFromABrowserThatEndsAtOnce) {
  sandbox box;
  ASSERT_NO_FATAL_FAILURE(camera_watcher_home(box));
  // The sixth browser stays up for 2.5 s, every other one ends at once.
  const std::string starts = box.path("starts");
  // The display probe goes through su as well: only the browser's starts count.
  box.script("su", "case \"$4\" in chromium-browser*) ;; *) exit 0 ;; esac\n"
                   "date +%s.%N >> " + starts + "\n"
                   "[ \"$(wc -l < " + starts + ")\" -eq 6 ] && sleep 2.5\nexit 0\n");
  webrtc_ready_set(true);
  start_detached(thread_open_browser);
  ASSERT_TRUE(cartest::wait_until([&] { return read_lines(starts).size() >= 8; }, 60s));
  std::vector<double> at;
  for (const auto& line : read_lines(starts)) at.push_back(std::stod(line));
  // Lower bounds show the growth (starting the programs only adds to a gap);
  // without the back-off every gap would be about 200 ms.
  const double least[] = {0.3, 0.4, 0.6, 1.0, 1.8};
  for (size_t i = 0; i < std::size(least); ++i) EXPECT_GE(at[i + 1] - at[i], least[i]) << "gap " << i + 1;
  // After the settled run: 200 ms, where the ladder would be at 3.2 s.
  EXPECT_GE(at[6] - at[5], 2.7);
  EXPECT_LT(at[6] - at[5], 2.5 + 1.5);
  EXPECT_GE(at[7] - at[6], 0.3) << "and up the ladder again";
  end_with_threads_running(box);
}
