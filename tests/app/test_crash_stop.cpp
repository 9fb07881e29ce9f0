// The crash handler against real faults: each one happens in a child that the
// death test forks, with a tank brought up on the simulated board and its
// trace in a file. The child must end by the fault's own signal, and the
// trace must end with the tank's whole stop, written by the handler. A stack
// overflow is among them: the handler runs on the thread's signal stack.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/shutdown.h"
#include "common/signal_stack.h"
#include "control/device_init.h"
#include "platform/sim/sim_board.h"
#include "tests/support/sandbox.h"

using cartest::sandbox;

namespace {

// Read at run time, so the compiler cannot prove the recursion endless.
volatile int s_depth_limit = 1 << 30;

[[gnu::noinline]] int overflow(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth >= s_depth_limit) return frame[0];
  return overflow(depth + 1) + frame[0];
}

// As a service thread is started: its signal stack first.
void on_a_thread(void (*fault)()) {
  std::thread t([fault] {
    signal_stack_for_this_thread();
    fault();
  });
  t.join();
}

struct fault_row {
  const char* what;
  int sig;
  void (*fault)();
};

const fault_row c_faults[] = {
    {"a stack overflow on a thread", SIGSEGV, [] { on_a_thread([] { overflow(0); }); }},
    {"a stack overflow on the initial thread", SIGSEGV, [] { overflow(0); }},
    // Not through a null pointer, which the undefined-behaviour sanitizer
    // would report before the fault.
    {"a write to a page without access", SIGSEGV,
     [] {
       void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       *static_cast<volatile int*>(page) = 1;
     }},
    {"abort()", SIGABRT, [] { std::abort(); }},
    {"an exception leaving a thread", SIGABRT, [] { on_a_thread([] { throw std::runtime_error("lost"); }); }},
};

const std::vector<std::string> c_tank_stop = {
    "pwmWrite 21 75",    "pwmWrite 2 75",     "digitalWrite 6 0",   "digitalWrite 23 0", "softPwmWrite 5 0",
    "softPwmWrite 7 0", "softPwmWrite 24 0", "softPwmWrite 26 0", "softPwmWrite 27 0"};

std::vector<std::string> calls_of(const std::string& trace) {
  std::vector<std::string> out;
  for (const auto& t : cartest::parse_trace(cartest::read_lines(trace))) out.push_back(t.call);
  return out;
}

}  // namespace

TEST(CrashStop, EachFaultWritesTheStopAndEndsTheProcessByItsSignal) {
  for (const fault_row& r : c_faults) {
    SCOPED_TRACE(r.what);
    sandbox box;
    const std::string trace = box.path("fault_trace.log");
    EXPECT_EXIT(
        {
          sim::trace_to(trace.c_str());
          device_init(203);
          shutdown_crash_handlers_install();
          r.fault();
        },
        ::testing::KilledBySignal(r.sig), "");
    const auto calls = calls_of(trace);
    ASSERT_GE(calls.size(), c_tank_stop.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<long>(c_tank_stop.size()), calls.end()), c_tank_stop);
    // Once: the bring-up writes only the channels' rest, so every soft PWM
    // write is the handler's.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "softPwmWrite 27 0"), 1);
  }
}
