// The pauses before a new connection attempt, and the round robin over the
// broker endpoints, against a real mosquitto.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <numeric>

#include "common/mqtt_backoff.h"
#include "tests/mqtt/mqtt_test_util.h"
#include "tests/support/broker.h"

using namespace std::chrono_literals;
using cartest::broker;
using cartest::sandbox;

namespace {

// One pause of a sequence: which call, and the range it must fall in (s).
struct pause_row {
  bool after_loss;
  double low, high;
};

// A lost connection, five failed attempts, an accepted connection, another
// lost one and a failed attempt: the ladder climbs to its cap and starts again.
const pause_row c_sequence[] = {
    {true, 0, 1},  {false, 1, 2},  {false, 2, 4}, {false, 4, 8},
    {false, 5, 10}, {false, 5, 10}, {true, 0, 1},  {false, 1, 2},
};
constexpr size_t c_reset_before = 6;  // the accepted connection

std::vector<double> pauses(mqtt_backoff& b) {
  std::vector<double> out;
  for (size_t i = 0; i < std::size(c_sequence); ++i) {
    if (i == c_reset_before) mqtt_backoff_reset(b);
    out.push_back(c_sequence[i].after_loss ? mqtt_backoff_after_loss(b) : mqtt_backoff_after_failure(b));
  }
  return out;
}

double spread(const std::vector<double>& v) {
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / v.size();
  double sq = 0;
  for (double x : v) sq += (x - mean) * (x - mean);
  return std::sqrt(sq / v.size());
}

}  // namespace

TEST(ReconnectBackoff, EveryPauseFallsBelowItsStepAndVehiclesDrawApart) {
  // Many vehicles, each seeded differently: every pause lies in its range,
  // and across the fleet each pause of the sequence is spread over its range
  // (a uniform draw over a range of width w has a spread of w / sqrt(12)).
  std::vector<std::vector<double>> by_position(std::size(c_sequence));
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    mqtt_backoff b;
    mqtt_backoff_init(b, seed, true);
    const auto got = pauses(b);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_GE(got[i], c_sequence[i].low) << "seed " << seed << " pause " << i;
      EXPECT_LT(got[i], c_sequence[i].high) << "seed " << seed << " pause " << i;
      by_position[i].push_back(got[i]);
    }
  }
  for (size_t i = 0; i < by_position.size(); ++i) {
    const double width = c_sequence[i].high - c_sequence[i].low;
    EXPECT_GT(spread(by_position[i]), 0.2 * width) << "pause " << i;
  }
}

TEST(ReconnectBackoff, ASeedRepeatsItsPausesAndUnseededProcessesDiffer) {
  mqtt_backoff a, b;
  mqtt_backoff_init(a, 7u, true);
  mqtt_backoff_init(b, 7u, true);
  EXPECT_EQ(pauses(a), pauses(b));
  mqtt_backoff_init(a, std::nullopt, true);
  mqtt_backoff_init(b, std::nullopt, true);
  EXPECT_NE(pauses(a), pauses(b));
}

TEST(ReconnectBackoff, WithoutJitterEveryPauseIsTheTopOfItsRange) {
  mqtt_backoff b;
  mqtt_backoff_init(b, 7u, false);
  std::vector<double> tops;
  for (const auto& r : c_sequence) tops.push_back(r.high);
  EXPECT_EQ(pauses(b), tops);
}

// A vehicle that lists a dead endpoint first: it goes on to the live one,
// and after losing that one it tries the endpoints in turn until the broker
// is back; every accepted connection subscribes anew.
TEST(ReconnectEndpoints, FailedAndLostConnectionsMoveToTheNextEndpointRoundRobin) {
  sandbox box;
  broker b(box);
  b.export_env();
  // Bound but not listening: a connection there is refused at once.
  const int dead = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(dead, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string dead_at = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const std::string live_at = "127.0.0.1:" + std::to_string(b.port());
  setenv("CAR_BROKER_HOST", (dead_at + "," + live_at).c_str(), 1);
  car_settings_reload();
  const std::string id = "12010100000001";
  mqtt_test::bring_up(box, id);
  const auto subscribed = [&](size_t n) {
    size_t k = 0;
    for (const auto& s : b.subscriptions()) k += s == "0 app2dev/" + id;
    return k >= n;
  };
  {
    mqtt_test::connection_thread connection;
    ASSERT_TRUE(cartest::wait_until([&] { return subscribed(1); }, 20s));
    b.stop();
    // Both endpoints refuse now: a few rounds of attempts.
    ASSERT_TRUE(cartest::wait_until(
        [&] { return mqtt_test::count_lines(mqtt_test::log_lines(box), "Failed to connect to broker") >= 5; }, 20s));
    b.start();
    ASSERT_TRUE(cartest::wait_until([&] { return subscribed(2); }, 20s));
    EXPECT_EQ(b.subscriptions().back(), "0 ser2dev/" + id);
  }
  close(dead);
  std::vector<std::string> order;
  for (const auto& l : mqtt_test::log_lines(box)) {
    const auto at = l.find("connecting to broker ");
    if (at != std::string::npos) order.push_back(l.substr(at + 21));
  }
  ASSERT_GE(order.size(), 7u);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i % 2 == 0 ? dead_at : live_at) << "attempt " << i;
  EXPECT_EQ(order.back(), live_at);
}
