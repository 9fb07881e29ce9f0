#include "common/pthrpoll.h"

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/signal_stack.h"

namespace {

struct task_node {
  thread_task_fn function;
  void* arg;
  task_node* next;
};

struct task_queue {
  task_node* head = nullptr;
  task_node* tail = nullptr;
  int count = 0;  // read as a hint without the queue mutex by add_task
  std::mutex mutex;
  std::condition_variable not_empty;
};

}  // namespace

struct thread_pool_t {
  std::vector<std::thread> workers;  // room for the maximum; guarded by pool_mutex
  int minimum = 0;
  int maximum = 0;
  int live = 0;  // guarded by pool_mutex
  task_queue queue;
  bool stopping = false;  // written under both mutexes, so either one suffices to read it
  std::mutex pool_mutex;
};

namespace {

void task_queue_add(task_queue& q, task_node* node) {
  std::lock_guard lock(q.mutex);
  if (q.tail == nullptr) {
    q.head = node;
  } else {
    q.tail->next = node;
  }
  q.tail = node;
  __atomic_add_fetch(&q.count, 1, __ATOMIC_RELAXED);
  q.not_empty.notify_one();
}

// Caller holds the queue mutex and has seen a non-empty queue.
task_node* task_queue_remove(task_queue& q) {
  task_node* node = q.head;
  q.head = node->next;
  if (q.head == nullptr) q.tail = nullptr;
  __atomic_sub_fetch(&q.count, 1, __ATOMIC_RELAXED);
  return node;
}

void worker_thread(thread_pool_t* pool) {
  signal_stack_for_this_thread();
  for (;;) {
    std::unique_lock lock(pool->queue.mutex);
    pool->queue.not_empty.wait(lock, [pool] { return pool->queue.head != nullptr || pool->stopping; });
    if (pool->queue.head == nullptr) break;  // stopping and drained
    task_node* node = task_queue_remove(pool->queue);
    lock.unlock();
    // An exception leaving a task would end the process through the worker's
    // std::thread; the worker reports it and takes the next task instead.
    try {
      node->function(node->arg);
    } catch (...) {
      std::fputs("thread pool: a task ended with an exception\n", stderr);
    }
    delete node;
  }
  std::lock_guard lock(pool->pool_mutex);
  --pool->live;
}

// Caller holds the pool mutex. A failed start leaves the pool as it was.
bool start_worker(thread_pool_t* pool) {
  try {
    pool->workers.emplace_back(worker_thread, pool);
  } catch (const std::system_error&) {
    return false;
  }
  ++pool->live;
  return true;
}

}  // namespace

thread_pool_t* thread_pool_init(int minimum, int maximum) {
  if (minimum <= 0 || minimum > maximum) {
    errno = EINVAL;
    return nullptr;
  }
  auto* pool = new (std::nothrow) thread_pool_t;
  if (pool == nullptr) return nullptr;
  pool->minimum = minimum;
  pool->maximum = maximum;
  bool started = true;
  {
    std::lock_guard lock(pool->pool_mutex);
    try {
      pool->workers.reserve(static_cast<size_t>(maximum));
    } catch (const std::bad_alloc&) {
      started = false;
    }
    for (int i = 0; started && i < minimum; ++i) started = start_worker(pool);
  }
  if (!started) {
    thread_pool_destroy(pool);
    return nullptr;
  }
  return pool;
}

int thread_pool_add_task(thread_pool_t* pool, thread_task_fn function, void* arg) {
  if (pool == nullptr || function == nullptr) return -1;
  {
    std::lock_guard lock(pool->pool_mutex);
    if (pool->stopping) return -1;
    if (__atomic_load_n(&pool->queue.count, __ATOMIC_RELAXED) > 0 && pool->live < pool->maximum) {
      start_worker(pool);  // a failed start is ignored: the existing workers carry on
    }
  }
  auto* node = new (std::nothrow) task_node{function, arg, nullptr};
  if (node == nullptr) return -1;
  task_queue_add(pool->queue, node);
  return 0;
}

void thread_pool_destroy(thread_pool_t* pool) {
  if (pool == nullptr) return;
  {
    std::lock_guard lock(pool->pool_mutex);
    if (pool->stopping) return;
    // Set under the queue mutex too, and broadcast while holding it, so that no
    // worker can test the flag and then miss the wake-up.
    std::lock_guard qlock(pool->queue.mutex);
    pool->stopping = true;
    pool->queue.not_empty.notify_all();
  }
  // The worker array no longer changes once stopping is set (add_task refuses),
  // so it is joined without the lock: the workers take the pool mutex to leave.
  for (auto& worker : pool->workers) {
    if (worker.joinable()) worker.join();
  }
  while (pool->queue.head != nullptr) delete task_queue_remove(pool->queue);
  delete pool;
}

int thread_pool_started_workers(thread_pool_t* pool) {
  if (pool == nullptr) return 0;
  std::lock_guard lock(pool->pool_mutex);
  return static_cast<int>(pool->workers.size());
}
