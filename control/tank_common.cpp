#include "control/tank_common.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "blackbox/blackbox.h"
#include "common/delay.h"
#include "control/gpio_control.h"
#include "modules/logger/mylog.h"
#include "control/outputs.h"

int64_t shot_device_time_start = 0;
int64_t shot_device_time_end = 0;
int shot_count = 0;
std::atomic<thread_pool_t*> pool_tank_t{nullptr};
std::atomic<int> g_device_delay_count{0};

namespace {

constexpr int c_tick_ceiling = 5000;

// Where the tick thread sleeps while the count is held at the ceiling.
// Counting on there would cost 200 wake-ups a second for nothing on every
// standing vehicle. Never destroyed: the thread never ends and still waits
// here while the process exits, and destroying a condition variable that a
// thread waits on blocks the exit.
struct tick_sleep {
  std::mutex mutex;
  std::condition_variable reset;
};
tick_sleep& s_tick = *new tick_sleep;

// The hand-over of fire commands from the MQTT thread to the recoil task.
// A flag rather than a queue for the qualifying ones: they lie more than the
// shot gap (200 ms) apart while the task passes every few milliseconds, so a
// second one never finds the first still waiting. Every fire, qualifying or
// not, restarts the rest window, so every fire wakes the task.
std::mutex s_shot_mutex;
std::condition_variable s_shot_wake;
bool s_fire_pending = false;  // guarded by s_shot_mutex
int64_t s_fire_gap_ms = 0;    // guarded by s_shot_mutex
unsigned s_fires = 0;         // guarded by s_shot_mutex; counts every fire
bool s_recoil_stop = false;   // guarded by s_shot_mutex

// While the rest window may still be open the task passes twice per 5 ms
// tick, which meets its once-per-tick bound with room for scheduling delay;
// once the window has closed it sleeps until the next fire.
constexpr auto c_recoil_pass = std::chrono::microseconds(2500);

// The active model's recoil row, or nullptr.
const recoil_row* active_recoil() {
  const model_record* model = active_model();
  return model != nullptr ? model->recoil : nullptr;
}

void hand_over_fire(bool qualifies, int64_t gap_ms) {
  {
    std::lock_guard lock(s_shot_mutex);
    ++s_fires;
    if (qualifies) {
      s_fire_pending = true;
      s_fire_gap_ms = gap_ms;
    }
  }
  s_shot_wake.notify_one();
}

}  // namespace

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
  shot_device_time_start = start;
  const recoil_row* row = active_recoil();
  if (row == nullptr || pin != row->fire_pin) {
    my_zlog_debug("非27引脚");
    return;
  }
  if (value == 0) {
    tank_shot_back(0);
    shot_count = 2;
  } else {
    const int64_t previous_end = shot_device_time_end;
    const int64_t gap_ms = start - previous_end;
    // The first fire-pin command of the process always qualifies.
    const bool qualifies = previous_end == 0 || gap_ms > row->shot_gap_ms;
    if (shot_count == 0) tank_shot_pthrpoll_task_init();
    shot_count = 1;
    // Reset before the hand-over, so the task reads the new count with it.
    device_delay_count_reset();
    hand_over_fire(qualifies, gap_ms);
  }
  shot_device_time_end = monotonic_millis();
}

void device_delay_count_reset() {
  {
    // Under the mutex, so that the reset cannot fall between the tick
    // thread's look at the count and its wait.
    std::lock_guard lock(s_tick.mutex);
    g_device_delay_count.store(0);
  }
  s_tick.reset.notify_one();
}

void* thread_time_calculation(void*) {
  for (;;) {
    {
      std::unique_lock lock(s_tick.mutex);
      s_tick.reset.wait(lock, [] { return g_device_delay_count.load() < c_tick_ceiling; });
    }
    // After a reset that woke it the first tick comes a whole 5 ms later;
    // while counting, ticks keep their phase as before.
    delay_ms(5);
    // One compare-and-swap step: the count never shows more than the
    // ceiling, not even for a moment, and a reset to 0 in between makes the
    // exchange fail and retry from 0 instead of being overwritten.
    int now = g_device_delay_count.load();
    while (!g_device_delay_count.compare_exchange_weak(now, now >= c_tick_ceiling ? c_tick_ceiling : now + 1)) {
    }
  }
  return nullptr;
}

void tank_shot_pthrpoll_task_init() {
  thread_pool_t* pool = thread_pool_init(1, 1);
  if (pool == nullptr) return;  // fires still reset the ticks; no recoil drive
  pool_tank_t.store(pool);
  int* arg = new (std::nothrow) int(0);
  if (thread_pool_add_task(pool, tank_shot_back_stop_task_function, arg) != 0) {
    delete arg;
    return;
  }
  my_zlog_debug("线程池打开");
}

void tank_shot_back_stop_task_function(void* arg) {
  delete static_cast<int*>(arg);
  pthread_setname_np(pthread_self(), "recoil");
  blackbox::thread_is("recoil");
  const recoil_row* row = active_recoil();
  if (row == nullptr) return;
  const int window_end = row->recoil_ticks + 29;
  std::unique_lock lock(s_shot_mutex);
  unsigned fires_seen = s_fires;
  for (;;) {
    if (g_device_delay_count.load() <= window_end) {
      s_shot_wake.wait_for(lock, c_recoil_pass, [] { return s_fire_pending || s_recoil_stop; });
    } else {
      s_shot_wake.wait(lock, [&] { return s_fire_pending || s_recoil_stop || s_fires != fires_seen; });
    }
    fires_seen = s_fires;
    if (s_recoil_stop) break;
    const bool fire = s_fire_pending;
    const int64_t gap_ms = s_fire_gap_ms;
    s_fire_pending = false;
    lock.unlock();

    const int ticks = g_device_delay_count.load();
    // The rest window; its writes override drive commands on the channels.
    if (ticks > row->recoil_ticks && ticks <= window_end) tank_shot_back(0);
    if (fire && ticks <= row->recoil_ticks) {
      tank_shot_back(static_cast<uint8_t>(row->recoil_level));
      my_zlog_debug("操作耗时: %lld 毫秒", static_cast<long long>(gap_ms));
    }
    lock.lock();
  }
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

void tank_thread_close() {
  {
    std::lock_guard lock(s_shot_mutex);
    s_recoil_stop = true;
  }
  s_shot_wake.notify_all();
  thread_pool_destroy(pool_tank_t.exchange(nullptr));
  device_gpio_control_threadpoll_close();
}
