// Pauses and the wall clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>

#include "common/delay.h"
#include "common/settings.h"
#include "tests/support/sandbox.h"

using cartest::sandbox;

namespace {
// Milliseconds the call takes.
template <class F>
double took_ms(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// "At once", with room for a busy machine or the emulator keeping the thread
// off the processor: still far below a pause taken by mistake (a scale of 0
// not applied to the row below would make 5 s of it).
constexpr double c_at_once_ms = 100.0;
}  // namespace

TEST(Pauses, ZeroReturnsAtOnceAndTicksAreNeverScaled) {
  sandbox box;  // pause scale 0.01
  EXPECT_LT(took_ms([] { delay_ms(0); }), c_at_once_ms);
  EXPECT_LT(took_ms([] { delay_us(0); }), c_at_once_ms);
  EXPECT_LT(took_ms([] { delay_s(0); }), c_at_once_ms);
  EXPECT_GE(took_ms([] { delay_ms(100); }), 99.0);
  EXPECT_GE(took_ms([] { delay_us(50000); }), 49.0);
}

TEST(Pauses, SecondsAreScaledByThePauseScale) {
  sandbox box;
  struct row {
    const char* scale;
    int seconds;
    double min_ms, max_ms;
  };
  for (const row r : {row{"0.01", 10, 99, 1000}, row{"0.25", 2, 499, 1500}, row{"0", 5, 0, c_at_once_ms}}) {
    setenv("CAR_PAUSE_SCALE", r.scale, 1);
    car_settings_reload();
    const double ms = took_ms([&] { delay_s(r.seconds); });
    EXPECT_GE(ms, r.min_ms) << r.scale;
    EXPECT_LT(ms, r.max_ms) << r.scale;
  }
}

TEST(Pauses, AWholeSecondOfMillisecondsIsStillAPause) {
  // The nanoseconds field alone cannot hold it; the pause must not end at once.
  EXPECT_GE(took_ms([] { delay_ms(1000); }), 990.0);
}

TEST(Clock, MillisecondsSinceTheEpoch) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const int64_t ours = get_current_time_millis();
  EXPECT_NEAR(static_cast<double>(ours), static_cast<double>(now), 1000.0);
}

