// A small worker pool fed by a first-in, first-out task queue. It starts
// `minimum` workers, grows by one worker at a time up to `maximum` while tasks
// wait, and on destruction lets the workers finish every queued task first.
// In this system each user runs one long-lived task on a pool of exactly one
// worker (the turret angle limiter and the tank recoil timer).
#pragma once

struct thread_pool_t;
using thread_task_fn = void (*)(void* arg);

// Requires 0 < minimum <= maximum, otherwise errno = EINVAL and nullptr.
// nullptr also when a worker cannot be started (the pool is torn down first).
thread_pool_t* thread_pool_init(int minimum, int maximum);

// 0 when queued; -1 for a null pool or function, a stopping pool, or no memory.
// The argument belongs to the task; the pool never frees it.
int thread_pool_add_task(thread_pool_t* pool, thread_task_fn function, void* arg);

// Stops the pool, waits until every queued task has run and every worker has
// ended, then frees the pool. A null pool, or one already being destroyed,
// returns at once.
void thread_pool_destroy(thread_pool_t* pool);

// Number of workers started so far (for tests of the growth rule).
int thread_pool_started_workers(thread_pool_t* pool);
