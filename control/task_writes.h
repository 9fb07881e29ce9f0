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

#include <functional>
#include <mutex>
#include <utility>

#include "common/service_thread.h"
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

// A feature's task that writes of its own accord (the recoil, the turret
// limit): its thread, started and closed under a lock of its own, and its
// writes under the rule above.
class writer_task {
 public:
  // False when it runs already or no thread could be had.
  bool start(const char* name, std::function<void()> body, std::function<void()> stop) {
    std::lock_guard life(life_);
    return task_.start(name, std::move(body), std::move(stop));
  }
  bool running() {
    std::lock_guard life(life_);
    return task_.started();
  }
  // Asks the body's stop and waits for it; at once when none was started.
  void close() {
    std::lock_guard life(life_);
    task_.request_stop();
    task_.join();
  }
  template <class Write>
  bool burst(Write&& write) {
    return writes_.burst(std::forward<Write>(write));
  }
  void end_writes() { writes_.end(); }

 private:
  task_writes writes_;
  std::mutex life_;      // the task's start and close
  service_thread task_;  // guarded by life_
};
