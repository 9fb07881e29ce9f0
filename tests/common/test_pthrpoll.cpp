// The worker pool's contract: sizes, order, growth, refusal while stopping and
// draining on destruction. Runs under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/pthrpoll.h"

using namespace std::chrono_literals;

namespace {

// A gate tasks wait at until the test opens it; counts who arrived.
struct gate {
  // Guards both open and arrived.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;

  // Arrival is counted before the wait, so the test can learn that a worker is held here. The gate
  // never closes again: tasks that come after the release pass straight through.
  void pass() {
    std::unique_lock lock(m);
    ++arrived;
    // Held tasks and the test wait on the same condition variable. Waking just one could pick a
    // task that goes back to sleep, leaving the test unaware of the arrival.
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  // Counts arrivals since the start, not tasks held now. False means that 10 seconds passed
  // without the n-th one.
  bool wait_arrived(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return arrived >= n; });
  }
};

void gate_task(void* arg) { static_cast<gate*>(arg)->pass(); }
void count_task(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

struct order_log {
  std::mutex m;
  std::vector<int> seen;
};
// A task receives a single pointer, so the log and the number travel together. The item must
// outlive the task.
struct order_item {
  order_log* log;
  int n;
};
void order_task(void* arg) {
  auto* item = static_cast<order_item*>(arg);
  std::lock_guard lock(item->log->m);
  item->log->seen.push_back(item->n);
}

}  // namespace

TEST(WorkerPool, SizesOutsideOneToMaximumAreRefused) {
  struct row {
    int minimum, maximum;
  };
  for (const row r : std::vector<row>{{0, 1}, {1, 0}, {2, 1}, {-1, 1}, {0, 0}, {-2, -1}}) {
    // Cleared for each row, or the EINVAL of the row before would satisfy the check.
    errno = 0;
    EXPECT_EQ(thread_pool_init(r.minimum, r.maximum), nullptr) << r.minimum << "/" << r.maximum;
    EXPECT_EQ(errno, EINVAL);
  }
  thread_pool_t* pool = thread_pool_init(1, 1);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(thread_pool_started_workers(pool), 1);
  thread_pool_destroy(pool);
  pool = thread_pool_init(3, 5);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(thread_pool_started_workers(pool), 3);
  thread_pool_destroy(pool);
}

TEST(WorkerPool, OneWorkerRunsTasksInTheOrderAdded) {
  thread_pool_t* pool = thread_pool_init(1, 1);
  ASSERT_NE(pool, nullptr);
  order_log log;
  std::vector<order_item> items;
  // The vector is filled completely before any address is handed out, because growing it later
  // could move the items and leave queued tasks with dangling pointers.
  for (int i = 0; i < 500; ++i) items.push_back({&log, i});
  for (auto& item : items) ASSERT_EQ(thread_pool_add_task(pool, order_task, &item), 0);
  // Destruction drains the queue before it returns, so the log can be read below without its lock.
  thread_pool_destroy(pool);
  std::vector<int> want(500);
  for (int i = 0; i < 500; ++i) want[i] = i;
  EXPECT_EQ(log.seen, want);
}

TEST(WorkerPool, ATaskThatThrowsEndsNeitherTheWorkerNorTheProcess) {
  thread_pool_t* pool = thread_pool_init(1, 1);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> ran{0};
  // An exception that leaves a thread's function terminates the process, so the pool has to catch
  // it. With one worker at most, the second task runs on the thread that met the exception.
  ASSERT_EQ(thread_pool_add_task(pool, [](void*) { throw std::runtime_error("task failed"); }, nullptr), 0);
  ASSERT_EQ(thread_pool_add_task(pool, [](void* n) { static_cast<std::atomic<int>*>(n)->fetch_add(1); }, &ran), 0);
  thread_pool_destroy(pool);
  EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPool, GrowsByOneWhileTasksWaitAndNeverPastTheMaximum) {
  thread_pool_t* pool = thread_pool_init(1, 2);
  ASSERT_NE(pool, nullptr);
  gate g;
  ASSERT_EQ(thread_pool_add_task(pool, gate_task, &g), 0);
  // Without this wait the first task might still be queued at the next add, and the pool could
  // grow one step too early.
  ASSERT_TRUE(g.wait_arrived(1));  // the only worker is busy, the queue empty
  ASSERT_EQ(thread_pool_add_task(pool, gate_task, &g), 0);
  EXPECT_EQ(thread_pool_started_workers(pool), 1) << "nothing was waiting yet";
  ASSERT_EQ(thread_pool_add_task(pool, gate_task, &g), 0);  // one waits: a second worker
  EXPECT_EQ(thread_pool_started_workers(pool), 2);
  ASSERT_TRUE(g.wait_arrived(2));
  // These make 8 tasks in all: one running on each of the two workers and six waiting, which still
  // starts no third worker.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(thread_pool_add_task(pool, gate_task, &g), 0);
  EXPECT_EQ(thread_pool_started_workers(pool), 2);
  g.release();
  thread_pool_destroy(pool);
  EXPECT_EQ(g.arrived, 8);
}

TEST(WorkerPool, RefusesNullsAndTasksOnceDestructionBegan) {
  std::atomic<int> ran{0};
  EXPECT_EQ(thread_pool_add_task(nullptr, count_task, &ran), -1);
  thread_pool_destroy(nullptr);

  thread_pool_t* pool = thread_pool_init(1, 1);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(thread_pool_add_task(pool, nullptr, &ran), -1);
  // The closed gate holds the only worker, so the destruction begun below cannot finish and the
  // pool stays valid for the calls that probe it.
  gate g;
  ASSERT_EQ(thread_pool_add_task(pool, gate_task, &g), 0);
  ASSERT_TRUE(g.wait_arrived(1));
  std::thread destroyer([pool] { thread_pool_destroy(pool); });  // waits for the gate

  // Tasks are taken until the pool stops; from then on every add is refused.
  int accepted = 0;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // The destroying thread may not have run yet, so the number accepted can be zero or more. Each
  // accepted task queues behind the gate.
  while (thread_pool_add_task(pool, count_task, &ran) == 0) {
    ++accepted;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(thread_pool_add_task(pool, count_task, &ran), -1);
  // A second destroy while the first still waits returns at once (were it to
  // wait as well, this test would hang at the closed gate).
  thread_pool_destroy(pool);
  EXPECT_EQ(ran.load(), 0) << "the gate still holds the only worker";
  // Once the gate opens the first destroy can complete, so the pool must not be used from here on.
  g.release();
  destroyer.join();
  EXPECT_EQ(ran.load(), accepted) << "every task queued before the stop ran";
}

TEST(WorkerPool, DestroyRunsEveryQueuedTaskBeforeItReturns) {
  thread_pool_t* pool = thread_pool_init(2, 4);
  ASSERT_NE(pool, nullptr);
  gate g;
  std::atomic<int> ran{0};
  ASSERT_EQ(thread_pool_add_task(pool, gate_task, &g), 0);
  ASSERT_EQ(thread_pool_add_task(pool, gate_task, &g), 0);
  ASSERT_TRUE(g.wait_arrived(2));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(thread_pool_add_task(pool, count_task, &ran), 0);
  // Destroy blocks this thread until the two held tasks end, so another thread has to open the
  // gate. The 50 ms let destruction normally begin while it is still closed, but the result does
  // not depend on that.
  std::thread opener([&g] {
    std::this_thread::sleep_for(50ms);
    g.release();
  });
  thread_pool_destroy(pool);
  EXPECT_EQ(ran.load(), 200);
  opener.join();
}
