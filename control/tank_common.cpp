#include "control/tank_common.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/delay.h"
#include "control/gpio_control.h"
#include "modules/logger/mylog.h"
#include "control/outputs.h"
#include "control/task_writes.h"

namespace {

constexpr int c_tick_ceiling = 5000;

// While the rest window may still be open the task passes twice per 5 ms
// tick, which meets its once-per-tick bound with room for scheduling delay;
// once the window has closed it sleeps until the next fire.
constexpr auto c_recoil_pass = std::chrono::microseconds(2500);

// The recoil's state, each part with its lock. Never destroyed: the tick
// thread never ends and still waits here while the process exits, and
// destroying a condition variable that a thread waits on blocks the exit.
struct recoil_feature {
  // The tick count, and where the tick thread sleeps while it is held at the
  // ceiling. Counting on there would cost 200 wake-ups a second for nothing
  // on every standing vehicle.
  std::atomic<int> ticks{0};
  std::mutex tick_mutex;
  std::condition_variable tick_reset;

  // The pin commands' thread alone.
  int64_t time_start = 0;
  int64_t time_end = 0;
  int shot_count = 0;

  // The hand-over of fire commands from the MQTT thread to the recoil task.
  // A flag rather than a queue for the qualifying ones: they lie more than
  // the shot gap (200 ms) apart while the task passes every few
  // milliseconds, so a second one never finds the first still waiting.
  // Every fire, qualifying or not, restarts the rest window, so every fire
  // wakes the task.
  std::mutex shot_mutex;
  std::condition_variable shot_wake;
  bool fire_pending = false;  // guarded by shot_mutex
  int64_t fire_gap_ms = 0;    // guarded by shot_mutex
  unsigned fires = 0;         // guarded by shot_mutex; counts every fire
  bool stop = false;          // guarded by shot_mutex

  writer_task task;
};
recoil_feature& s_recoil = *new recoil_feature;

// The active model's recoil row, or nullptr.
const recoil_row* active_recoil() {
  const model_record* model = active_model();
  return model != nullptr ? model->recoil : nullptr;
}

void hand_over_fire(bool qualifies, int64_t gap_ms) {
  {
    std::lock_guard lock(s_recoil.shot_mutex);
    ++s_recoil.fires;
    if (qualifies) {
      s_recoil.fire_pending = true;
      s_recoil.fire_gap_ms = gap_ms;
    }
  }
  s_recoil.shot_wake.notify_one();
}

// Looks at the tick count twice per tick while the rest window may be open
// and sleeps from its end until the next fire: holds the channels at rest in
// ticks 16..44 after the latest fire and drives a handed-over fire's recoil
// while the count is still within the recoil ticks. Ends when the close
// raises its stop flag.
void recoil_task() {
  const recoil_row* row = active_recoil();
  if (row == nullptr) return;
  const int window_end = row->recoil_ticks + 29;
  std::unique_lock lock(s_recoil.shot_mutex);
  unsigned fires_seen = s_recoil.fires;
  for (;;) {
    const auto woken = [&] { return s_recoil.fire_pending || s_recoil.stop; };
    if (s_recoil.ticks.load() <= window_end) {
      s_recoil.shot_wake.wait_for(lock, c_recoil_pass, woken);
    } else {
      s_recoil.shot_wake.wait(lock, [&] { return woken() || s_recoil.fires != fires_seen; });
    }
    fires_seen = s_recoil.fires;
    if (s_recoil.stop) break;
    const bool fire = s_recoil.fire_pending;
    const int64_t gap_ms = s_recoil.fire_gap_ms;
    s_recoil.fire_pending = false;
    lock.unlock();

    const int ticks = s_recoil.ticks.load();
    const bool rest = ticks > row->recoil_ticks && ticks <= window_end;
    const bool drive = fire && ticks <= row->recoil_ticks;
    const bool wrote = (rest || drive) && s_recoil.task.burst([&] {
      // The rest window; its writes override drive commands on the channels.
      if (rest) tank_shot_back(0);
      if (drive) tank_shot_back(static_cast<uint8_t>(row->recoil_level));
    });
    if (drive && wrote) my_zlog_debug("操作耗时: %lld 毫秒", static_cast<long long>(gap_ms));
    lock.lock();
  }
}

void recoil_task_stop() {
  {
    std::lock_guard lock(s_recoil.shot_mutex);
    s_recoil.stop = true;
  }
  s_recoil.shot_wake.notify_all();
}

void recoil_task_start() {
  // fires still reset the ticks without one; only the recoil drive is missing
  if (!s_recoil.task.start("recoil", recoil_task, recoil_task_stop)) return;
  my_zlog_debug("线程池打开");
}

}  // namespace

int64_t shot_time_start() { return s_recoil.time_start; }
int64_t shot_time_end() { return s_recoil.time_end; }
int shot_state() { return s_recoil.shot_count; }

bool recoil_task_running() {
  return s_recoil.task.running();
}

int device_delay_count() { return s_recoil.ticks.load(); }

void tank_shot_stop_control(int device_type, int pin, int value) {
  const model_record* model = active_model_of(device_type);
  if (model == nullptr || model->recoil == nullptr) {
    my_zlog_error("Error: Device stop ID %d not found!", device_type);
    return;
  }
  tank_shot_back_stop(static_cast<uint8_t>(pin), static_cast<uint8_t>(value));
}

void tank_shot_back_stop(uint8_t pin, uint8_t value) {
  // The gap between two shots is an interval: on the wall clock, stepped back
  // an hour at time sync, the next fire would get no recoil.
  const int64_t start = monotonic_millis();
  s_recoil.time_start = start;
  const recoil_row* row = active_recoil();
  if (row == nullptr || pin != row->fire_pin) {
    my_zlog_debug("非27引脚");
    return;
  }
  if (value == 0) {
    tank_shot_back(0);
    s_recoil.shot_count = 2;
  } else {
    const int64_t previous_end = s_recoil.time_end;
    const int64_t gap_ms = start - previous_end;
    // The first fire-pin command of the process always qualifies.
    const bool qualifies = previous_end == 0 || gap_ms > row->shot_gap_ms;
    if (s_recoil.shot_count == 0) recoil_task_start();
    s_recoil.shot_count = 1;
    // Reset before the hand-over, so the task reads the new count with it.
    device_delay_count_reset();
    hand_over_fire(qualifies, gap_ms);
  }
  s_recoil.time_end = monotonic_millis();
}

void device_delay_count_set(int ticks) {
  {
    // Under the mutex, so that the change cannot fall between the tick
    // thread's look at the count and its wait.
    std::lock_guard lock(s_recoil.tick_mutex);
    s_recoil.ticks.store(ticks);
  }
  s_recoil.tick_reset.notify_one();
}

void device_delay_count_reset() { device_delay_count_set(0); }

void* thread_time_calculation(void*) {
  std::atomic<int>& count = s_recoil.ticks;
  for (;;) {
    {
      std::unique_lock lock(s_recoil.tick_mutex);
      s_recoil.tick_reset.wait(lock, [&] { return count.load() < c_tick_ceiling; });
    }
    // After a reset that woke it the first tick comes a whole 5 ms later;
    // while counting, ticks keep their phase as before.
    delay_ms(5);
    // One compare-and-swap step: the count never shows more than the
    // ceiling, not even for a moment, and a reset to 0 in between makes the
    // exchange fail and retry from 0 instead of being overwritten.
    int now = count.load();
    while (!count.compare_exchange_weak(now, now >= c_tick_ceiling ? c_tick_ceiling : now + 1)) {
    }
  }
  return nullptr;
}

void tank_shot_back(uint8_t level) {
  const recoil_row* row = active_recoil();
  if (row == nullptr) return;
  const int q = (static_cast<int>(level) - 70) / 10;
  for (const recoil_band& band : row->drive) {
    if (level > band.upper) continue;
    for (const recoil_write& w : band.writes) {
      if (w.pin < 0) break;
      out_pwm(w.pin, w.base + w.q_sign * q);
    }
    return;
  }
}

void tank_task_writes_end() {
  s_recoil.task.end_writes();
  turret_limit_writes_end();
}

void tank_thread_close() {
  s_recoil.task.close();
  turret_limit_close();
}
