// The one way a thread starts: what every thread gets before its body (its
// name for top -H and for its records, a signal stack), the body's own stop
// call asked once, the join of the owner's end, and the guard against an
// exception leaving the body; the same for a thread nobody joins.
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "blackbox/blackbox.h"
#include "blackbox/blackbox_read.h"
#include "common/service_thread.h"

using namespace std::chrono_literals;

namespace {

// What the body of a thread saw of itself.
struct seen {
  std::string name;
  bool signal_stack = false;
};

seen look_at_this_thread() {
  seen s;
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  s.name = name;
  stack_t st{};
  s.signal_stack = sigaltstack(nullptr, &st) == 0 && (st.ss_flags & SS_DISABLE) == 0;
  blackbox::record(blackbox::kind::start);
  return s;
}

// The name the black box gave the newest record.
std::string newest_record_thread() {
  const blackbox::reading r = blackbox::read_ring(blackbox::snapshot());
  return r.entries.empty() ? "" : blackbox::thread_name(r.entries.back().thread);
}

// A body that waits until its stop call is made.
struct waiting_body {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::atomic<int> stops{0};
  std::atomic<bool> returned{false};
  void run() {
    std::unique_lock lock(mutex);
    wake.wait(lock, [this] { return stop; });
    returned = true;
  }
  void ask() {
    stops.fetch_add(1);
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_all();
  }
};

}  // namespace

TEST(ServiceThread, NamesTheThreadGivesItASignalStackAndItsEndAsksAndJoins) {
  ASSERT_TRUE(blackbox::open_memory(blackbox::c_min_bytes));
  waiting_body body;
  seen s;
  std::string recorded_as;
  {
    service_thread t;
    ASSERT_TRUE(t.start(
        "recoil",
        [&] {
          s = look_at_this_thread();
          recorded_as = newest_record_thread();
          body.run();
        },
        [&] { body.ask(); }));
    EXPECT_TRUE(t.started());
    EXPECT_FALSE(t.start("recoil", [] {})) << "one thread per owner";
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(body.returned.load()) << "it waits for its stop";
    t.request_stop();
    t.request_stop();
  }  // the end joins
  EXPECT_TRUE(body.returned.load());
  EXPECT_EQ(body.stops.load(), 1) << "the stop call is made once";
  EXPECT_EQ(s.name, "recoil");
  EXPECT_TRUE(s.signal_stack);
  EXPECT_EQ(recorded_as, "recoil");
  blackbox::close();
}

TEST(ServiceThread, TheEndOfAnOwnerAsksTheBodyToStop) {
  waiting_body body;
  {
    service_thread t;
    ASSERT_TRUE(t.start("angle-limit", [&] { body.run(); }, [&] { body.ask(); }));
  }
  EXPECT_TRUE(body.returned.load());
  EXPECT_EQ(body.stops.load(), 1);
}

// The guard runs on the thread the exception left, with its name; without
// one a line says so. Either way the thread ends and the owner joins it.
TEST(ServiceThread, AnExceptionLeavingTheBodyGoesToTheGuard) {
  static std::atomic<bool> guarded{false};
  static std::string guard_name;
  {
    service_thread t;
    ASSERT_TRUE(t.start(
        "requests", [] { throw std::runtime_error("lost"); }, {},
        [](const char* name) {
          guard_name = name;
          guarded = true;
        }));
  }
  EXPECT_TRUE(guarded.load());
  EXPECT_EQ(guard_name, "requests");

  testing::internal::CaptureStderr();
  {
    service_thread t;
    ASSERT_TRUE(t.start("update", [] { throw 1; }));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "thread update ended by an exception\n");
}

TEST(ServiceThread, ADetachedThreadIsPreparedTheSameWay) {
  std::mutex mutex;
  std::condition_variable done;
  bool ran = false;
  seen s;
  ASSERT_TRUE(service_thread_detached("signals", [&] {
    const seen here = look_at_this_thread();
    std::lock_guard lock(mutex);
    s = here;
    ran = true;
    done.notify_all();
  }));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return ran; }));
  EXPECT_EQ(s.name, "signals");
  EXPECT_TRUE(s.signal_stack);
}
