#include "messages/request_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "blackbox/blackbox.h"
#include "common/service_thread.h"
#include "modules/logger/mylog.h"

namespace {

std::mutex s_mutex;
std::condition_variable s_wake;  // a job queued, or the stop
std::condition_variable s_idle;  // the queue ran empty
std::deque<request_job> s_queue;  // guarded by s_mutex
bool s_running = false;           // a worker thread exists; guarded by s_mutex
bool s_stop = false;              // guarded by s_mutex
bool s_busy = false;              // a job is being carried out; guarded by s_mutex
service_thread s_thread;          // started and joined under s_life_mutex
std::mutex s_life_mutex;          // serialises start and stop

void run_job(request_job& job) {
  // No exception may leave the thread; the handlers throw none by design.
  try {
    const handled h = job.action(job.body.get());
    my_zlog_debug("%s", job.done);
    // What the request came to, after its "queued": done when it acted.
    const blackbox::verdict v = h.verdict == blackbox::verdict::acted ? blackbox::verdict::done : h.verdict;
    blackbox::record(blackbox::kind::dispatch, job.message_type, static_cast<int>(v), 0, 0,
                     h.reason != nullptr ? h.reason : "");
  } catch (...) {
    my_zlog_error("message %d: request failed", job.message_type);
    blackbox::record(blackbox::kind::dispatch, job.message_type, static_cast<int>(blackbox::verdict::failed), 0, 0,
                     "the request threw");
  }
}

void worker_loop() {
  std::unique_lock lock(s_mutex);
  for (;;) {
    s_wake.wait(lock, [] { return s_stop || !s_queue.empty(); });
    if (s_stop) break;
    request_job job = std::move(s_queue.front());
    s_queue.pop_front();
    s_busy = true;
    lock.unlock();
    run_job(job);
    job.body.reset();  // freed before the lock is taken again
    lock.lock();
    s_busy = false;
    if (s_queue.empty()) s_idle.notify_all();
  }
  s_queue.clear();
  s_idle.notify_all();
}

}  // namespace

int request_worker_start() {
  std::lock_guard life(s_life_mutex);
  {
    std::lock_guard lock(s_mutex);
    if (s_running) return 0;
    s_stop = false;
    s_running = true;
  }
  // The stop is for the owner's end at the process's exit, should the
  // worker still run then.
  const auto ask_stop = [] {
    std::lock_guard lock(s_mutex);
    s_stop = true;
    s_wake.notify_all();
  };
  if (!s_thread.start("requests", worker_loop, ask_stop)) {
    std::lock_guard lock(s_mutex);
    s_running = false;
    my_zlog_error("request worker cannot be started; slow requests are refused");
    return -1;
  }
  return 0;
}

bool request_worker_submit(request_job job) {
  bool accepting = false;
  {
    std::lock_guard lock(s_mutex);
    accepting = s_running && !s_stop;
    if (accepting && s_queue.size() < static_cast<size_t>(c_request_queue_max)) {
      // Before the worker can take it, so that its "done" comes after.
      blackbox::record(blackbox::kind::dispatch, job.message_type, static_cast<int>(blackbox::verdict::queued));
      s_queue.push_back(std::move(job));
      s_wake.notify_one();
      return true;
    }
  }
  const auto refused = static_cast<int>(blackbox::verdict::refused);
  if (accepting) {
    my_zlog_warn("message %d: %d requests are waiting already; refused", job.message_type, c_request_queue_max);
    blackbox::record(blackbox::kind::dispatch, job.message_type, refused, 0, 0, "the request queue is full");
  } else {
    my_zlog_warn("message %d: no request worker runs; refused", job.message_type);
    blackbox::record(blackbox::kind::dispatch, job.message_type, refused, 0, 0, "no request worker runs");
  }
  return false;
}

void request_worker_stop() {
  std::lock_guard life(s_life_mutex);
  {
    std::lock_guard lock(s_mutex);
    if (!s_running) return;
    s_stop = true;
  }
  s_wake.notify_all();
  s_thread.join();
  std::lock_guard lock(s_mutex);
  s_running = false;
}

bool request_worker_wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_mutex);
  return s_idle.wait_for(lock, timeout, [] { return s_queue.empty() && !s_busy; });
}
