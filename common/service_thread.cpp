/*
 * Starts threads through one common function, run, which prepares the new thread and catches
 * whatever its body throws. An owned thread goes through start, request_stop and join in that
 * order; a detached one leaves no handle to stop or wait on.
 */
#include "common/service_thread.h"

#include <pthread.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "blackbox/blackbox.h"
#include "common/signal_stack.h"

namespace {

void run(const char* name, const std::function<void()>& body, thread_guard guard) {
  pthread_setname_np(pthread_self(), name);
  signal_stack_for_this_thread();
  blackbox::thread_is(name);
  try {
    body();
    return;
  } catch (...) {
  }
  if (guard != nullptr) {
    // The catch block has ended by now, so the guard cannot rethrow or inspect the exception.
    guard(name);
    return;
  }
  std::fprintf(stderr, "thread %s ended by an exception\n", name);
}

}  // namespace

service_thread::~service_thread() {
  // Asked before joined: the other way round, join would wait for a body nobody has told to end.
  request_stop();
  join();
}

bool service_thread::start(const char* name, std::function<void()> body, std::function<void()> stop,
                           thread_guard guard) {
  if (thread_.joinable()) return false;
  try {
    thread_ = std::thread([name, body = std::move(body), guard] { run(name, body, guard); });
  } catch (const std::system_error&) {
    return false;
  }
  stop_ = std::move(stop);
  return true;
}

void service_thread::request_stop() {
  // Taken out first, so that a second ask finds none.
  const std::function<void()> stop = std::exchange(stop_, nullptr);
  if (stop) stop();
}

void service_thread::join() {
  if (thread_.joinable()) thread_.join();
}

bool service_thread_detached(const char* name, std::function<void()> body, thread_guard guard) {
  try {
    std::thread([name, body = std::move(body), guard] { run(name, body, guard); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}
