#include "common/delay.h"

#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/settings.h"

void delay_ms(int ms) {
  timespec ts{0, static_cast<long>(ms) * 1000000L};
  nanosleep(&ts, nullptr);
}

void delay_us(int us) {
  timespec ts{0, static_cast<long>(us) * 1000L};
  nanosleep(&ts, nullptr);
}

void delay_s(int s) {
  const double scaled = s * car_settings_get().pause_scale;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(scaled);
  ts.tv_nsec = static_cast<long>((scaled - static_cast<double>(ts.tv_sec)) * 1e9);
  nanosleep(&ts, nullptr);
}

int64_t get_current_time_millis() {
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) {
    std::fprintf(stderr, "gettimeofday error: %s\n", std::strerror(errno));
    return -1;
  }
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}
