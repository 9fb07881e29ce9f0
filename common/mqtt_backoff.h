// The pauses of the connection thread before a new connection attempt.
//
// A fleet that loses its broker loses it at the same moment. Fixed pauses
// would bring every vehicle back in the same instant, again and again, onto a
// broker that has just restarted; so every pause is drawn at random from a
// range below the current step of the ladder (2, 4, 8, then 10 s), and each
// process seeds its own draws. The longest pause is 10 s: a vehicle is back
// within that (plus its connect) of the broker's return.
//
// Seconds here are unscaled; the connection thread applies CAR_PAUSE_SCALE.
// The state belongs to the connection thread alone.
#pragma once

#include <cstdint>
#include <optional>
#include <random>

constexpr int c_backoff_first_s = 2;
constexpr int c_backoff_max_s = 10;

struct mqtt_backoff {
  std::mt19937_64 rng;
  bool jitter = true;             // false: every pause is the top of its range
  int step_s = c_backoff_first_s;  // top of the range of the next pause after a failure
};

// Seeded with seed, or without one from the system's entropy mixed with the
// process id and the clock, so two vehicles started together draw apart.
void mqtt_backoff_init(mqtt_backoff& b, std::optional<uint64_t> seed, bool jitter);

// An accepted connection: the ladder starts again at its first step.
void mqtt_backoff_reset(mqtt_backoff& b);

// The pause before the first attempt after an accepted connection ended:
// short, in [0, 1) s, so that a broker that is back at once is not met by
// the whole fleet in the same millisecond.
double mqtt_backoff_after_loss(mqtt_backoff& b);

// The pause after a failed attempt, in [step / 2, step) s; the step then
// doubles up to 10 s.
double mqtt_backoff_after_failure(mqtt_backoff& b);

// An attempt's time from its start to the broker's acceptance (its TCP
// connection, TLS handshake and CONNACK together): 10 s, scaled like every
// fixed pause, but never below 2 s, which a handshake on a loaded machine
// needs however small the scale is (tests run at 0.01).
constexpr double c_attempt_wait_s = 10;
constexpr double c_attempt_wait_min_s = 2;
double mqtt_attempt_wait_s(double pause_scale);
