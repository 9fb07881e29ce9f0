// The one way a thread of the controller starts.
//
// Each thread gets, before its first line of work: its name for top -H and
// /proc (at most 15 characters), the same name for its records in the black
// box (blackbox::thread_is: one of blackbox::thread_names, any other is
// "other"), a signal stack of its own (common/signal_stack), and a guard so
// that no exception leaves it. Names are string constants that outlive the
// thread.
//
// A service_thread owns its thread: it can be asked to stop through the
// body's own stop call (which raises the body's flag and wakes its wait, so
// that nothing polls), and its destructor asks and joins. A thread that
// nobody joins, because it sleeps on the network or waits for a signal and
// the process may end under it at any moment, starts through
// service_thread_detached, prepared the same way.
#pragma once

#include <functional>
#include <thread>

// Runs on the thread an exception left, with the thread's name; the thread
// ends when it returns. Without one (nullptr) a line on standard error says
// so and the thread ends.
using thread_guard = void (*)(const char* name);

class service_thread {
 public:
  service_thread() = default;
  service_thread(const service_thread&) = delete;
  service_thread& operator=(const service_thread&) = delete;
  // Asks the thread to stop and waits for it to end; nothing when none was
  // started. A body without a stop call must have ended by itself.
  ~service_thread();

  // Starts body on a thread of its own. stop, when given, is how the body is
  // asked to end; it is called at most once, on the asking thread. false when
  // a thread was started already or none could be had.
  bool start(const char* name, std::function<void()> body, std::function<void()> stop = {},
             thread_guard guard = nullptr);
  // Calls the body's stop call once; a body without one is not asked.
  void request_stop();
  // Waits until the body has returned; nothing when no thread runs.
  void join();
  bool started() const { return thread_.joinable(); }

  // The owner's calls (start, request_stop, join) come from one thread at a
  // time: an owner shared by threads takes its own lock around them.
 private:
  std::thread thread_;
  std::function<void()> stop_;
};

// Starts body on a thread that is never joined; it ends with its body or
// with the process. false when no thread could be had.
bool service_thread_detached(const char* name, std::function<void()> body, thread_guard guard = nullptr);
