#include "common/delay.h"

#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/settings.h"

namespace {
// A nanoseconds field of a second or more makes nanosleep refuse at once; a
// caller that loops on such a pause would spin, so whole seconds are carried.
void pause_ns(long long ns) {
  if (ns <= 0) return;
  timespec ts{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  nanosleep(&ts, nullptr);
}
}  // namespace

void delay_ms(int ms) { pause_ns(static_cast<long long>(ms) * 1000000LL); }

void delay_us(int us) { pause_ns(static_cast<long long>(us) * 1000LL); }

void delay_s(int s) {
  double ns = s * car_settings_get().pause_scale * 1e9;
  if (!(ns > 0.0)) return;
  if (ns > 9e18) ns = 9e18;  // the conversion must stay in range
  pause_ns(static_cast<long long>(ns));
}

int64_t monotonic_millis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t get_current_time_millis() {
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) {
    std::fprintf(stderr, "gettimeofday error: %s\n", std::strerror(errno));
    return -1;
  }
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}
