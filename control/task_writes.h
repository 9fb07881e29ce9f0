// The writes of a task that drives outputs of its own accord (a tank's
// recoil, its turret limit), under the rule the watchdog needs: each burst of
// writes is made with the watchdog's lock held (control/devcontrol_common.h),
// as a command's and a stop's are, so that a stop never interleaves with one.
// The lock is taken for the burst alone, never across a pause.
//
// The stop on the way out keeps that lock for the rest of the process; a
// task waiting for it then would wait for good, and so would the close that
// joins the task. So the way out first ends the task's writes (end), which
// waits for a burst in progress; a burst after that writes nothing.
#pragma once

#include <mutex>

#include "control/devcontrol_common.h"

class task_writes {
 public:
  // Runs write with the watchdog's lock held; once ended, false without
  // running it. Never called with that lock held.
  template <class Write>
  bool burst(Write&& write) {
    std::lock_guard gate(gate_);
    if (ended_) return false;
    std::lock_guard outputs(watchdog_lock());
    write();
    return true;
  }
  // Never called with the watchdog's lock held; again is harmless.
  void end() {
    std::lock_guard gate(gate_);
    ended_ = true;
  }

 private:
  std::mutex gate_;  // taken before the watchdog's lock, by the task and by end
  bool ended_ = false;
};
