#include "control/stop_plan.h"

#include <atomic>

#include "control/devcontrol_common.h"
#include "control/model_record.h"
#include "control/outputs.h"
#include "modules/logger/mylog.h"

namespace {

// Written by stop_plan_take with the count at 0, then published by the count;
// the handler reads no further than the count it loaded.
stop_write s_plan[c_stop_plan_room];
std::atomic<int> s_plan_count{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the count");

// Only the thread taking the plan down notes its writes; every other thread,
// the signal thread's orderly stop among them, writes the pins meanwhile.
thread_local bool t_noting = false;
int s_noted = 0;  // taking thread only
bool s_overflow = false;

}  // namespace

bool stop_plan_noted(gpio_call call, int pin, int value) {
  if (!t_noting) return false;
  if (s_noted < c_stop_plan_room) {
    s_plan[s_noted++] = {call, pin, value};
  } else {
    s_overflow = true;
  }
  return true;
}

bool stop_plan_noting() { return t_noting; }

void stop_plan_take(int device_type) {
  s_plan_count.store(0, std::memory_order_release);
  s_noted = 0;
  s_overflow = false;
  // Asked first: device_stop logs a code without a model, and an empty plan
  // is the answer here.
  if (active_model_of(device_type) != nullptr) {
    t_noting = true;
    device_stop(device_type);
    t_noting = false;
  }
  // A stop longer than the room would leave outputs out of the crash stop;
  // the room is sized for the largest model, so this names a new one.
  if (s_overflow) my_zlog_error("the stop of model %d has more than %d writes", device_type, c_stop_plan_room);
  s_plan_count.store(s_noted, std::memory_order_release);
}

void stop_plan_write_from_signal() {
  const int n = s_plan_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) out_write_from_signal(s_plan[i].call, s_plan[i].pin, s_plan[i].value);
}

std::vector<stop_write> stop_plan() {
  const int n = s_plan_count.load(std::memory_order_acquire);
  return {s_plan, s_plan + n};
}
