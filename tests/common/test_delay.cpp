// Pauses, the wall clock and the deployment settings that scale the pauses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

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
}  // namespace

TEST(Pauses, ZeroReturnsAtOnceAndTicksAreNeverScaled) {
  sandbox box;  // pause scale 0.01
  EXPECT_LT(took_ms([] { delay_ms(0); }), 20.0);
  EXPECT_LT(took_ms([] { delay_us(0); }), 20.0);
  EXPECT_LT(took_ms([] { delay_s(0); }), 20.0);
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
  for (const row r : {row{"0.01", 10, 99, 1000}, row{"0.25", 2, 499, 1500}, row{"0", 5, 0, 20}}) {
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

TEST(Settings, UnsetEmptyOrUnusableValuesMeanTheDefault) {
  sandbox box;
  struct row {
    const char* scale;
    double want;
  };
  for (const row r : {row{"0.01", 0.01}, row{"", 1.0}, row{"abc", 1.0}, row{"-2", 1.0}, row{"nan", 1.0}, row{"3", 3.0}}) {
    setenv("CAR_PAUSE_SCALE", r.scale, 1);
    car_settings_reload();
    EXPECT_DOUBLE_EQ(car_settings_get().pause_scale, r.want) << '"' << r.scale << '"';
  }
  setenv("CAR_HOME", (box.home() + "//").c_str(), 1);
  setenv("CAR_BROKER_PORT", "70000", 1);
  car_settings_reload();
  EXPECT_EQ(car_home_path("Deviceld.txt"), box.home() + "/Deviceld.txt");
  EXPECT_EQ(car_settings_get().broker_port, 1883);
  setenv("CAR_HOME", "", 1);
  car_settings_reload();
  EXPECT_EQ(car_settings_get().home, "/home/orangepi/car/master");
}
