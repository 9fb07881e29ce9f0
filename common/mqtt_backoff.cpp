#include "common/mqtt_backoff.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

// Uniform in [low, high): the top 53 bits of one draw, so a seed gives the
// same pauses with every standard library.
double draw(mqtt_backoff& b, double low, double high) {
  if (!b.jitter) return high;
  const double unit = static_cast<double>(b.rng() >> 11) * 0x1.0p-53;
  return low + (high - low) * unit;
}

uint64_t entropy() {
  // random_device may have no source on a board image; the pid and the clock
  // still tell two processes apart.
  try {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    return 0;
  }
}

}  // namespace

void mqtt_backoff_init(mqtt_backoff& b, std::optional<uint64_t> seed, bool jitter) {
  b.jitter = jitter;
  b.step_s = c_backoff_first_s;
  if (seed) {
    b.rng.seed(*seed);
    return;
  }
  const uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                       static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const uint64_t e = entropy();
  std::seed_seq mix{static_cast<uint32_t>(e), static_cast<uint32_t>(e >> 32), static_cast<uint32_t>(getpid()),
                    static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32)};
  b.rng.seed(mix);
}

void mqtt_backoff_reset(mqtt_backoff& b) { b.step_s = c_backoff_first_s; }

double mqtt_backoff_after_loss(mqtt_backoff& b) { return draw(b, 0.0, c_backoff_first_s / 2.0); }

double mqtt_backoff_after_failure(mqtt_backoff& b) {
  const int step = b.step_s;
  b.step_s = std::min(step * 2, c_backoff_max_s);
  return draw(b, step / 2.0, step);
}

double mqtt_attempt_wait_s(double pause_scale) {
  return std::max(c_attempt_wait_s * pause_scale, c_attempt_wait_min_s);
}
