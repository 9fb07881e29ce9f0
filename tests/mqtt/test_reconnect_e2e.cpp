// Real controllers at real pauses losing their broker: two vehicles that lose
// the same broker come back apart, and a vehicle that lists two nodes of a
// cluster (two bridged brokers) follows the surviving one and is driven there.
#include <gtest/gtest.h>

#include <mosquitto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/log_time.h"
#include "tests/support/messages.h"

using namespace std::chrono_literals;
using cartest::broker;
using cartest::controller;
using cartest::sandbox;

namespace {

using wall_ms = long long;

wall_ms now_ms() { return cartest::wall_ms(); }

// Times of the log records that contain text.
std::vector<wall_ms> record_times(const std::string& log_path, const std::string& text) {
  std::vector<wall_ms> out;
  for (const auto& line : cartest::read_lines(log_path)) {
    if (line.find(text) == std::string::npos) continue;
    if (const wall_ms t = cartest::record_wall_ms(line); t >= 0) out.push_back(t);
  }
  return out;
}

bool subscribed(const broker& b, const std::string& id) {
  for (const auto& s : b.subscriptions())
    if (s == "0 app2dev/" + id) return true;
  return false;
}

}  // namespace

TEST(ReconnectE2E, TwoVehiclesThatLoseTheSameBrokerComeBackApart) {
  sandbox box;
  broker b(box);
  // Real pauses, so that the random part of each pause is seconds, far above
  // what a loaded machine adds. Seeds 1 and 2 draw pauses whose attempts,
  // with the broker back 3 to 4.5 s after the loss, lie about 2 s apart;
  // without the random part both would come back in the same instant.
  struct vehicle {
    std::string id, home;
    std::unique_ptr<controller> car;
  };
  std::vector<vehicle> fleet;
  for (int k = 1; k <= 2; ++k) {
    vehicle v{"1201010000000" + std::to_string(k), box.path("home" + std::to_string(k)), nullptr};
    sandbox::write_file(v.home + "/Deviceld.txt", v.id + "\n");
    auto env = b.env();
    env["CAR_HOME"] = v.home;
    env["CAR_GPIO_TRACE"] = box.path("trace" + std::to_string(k) + ".log");
    env["CAR_PAUSE_SCALE"] = "1";
    env["CAR_BACKOFF_SEED"] = std::to_string(k);
    v.car = std::make_unique<controller>(box, env);
    v.car->start();
    fleet.push_back(std::move(v));
  }
  for (const auto& v : fleet) ASSERT_TRUE(cartest::wait_until([&] { return subscribed(b, v.id); }, 60s)) << v.id;

  b.stop();
  std::this_thread::sleep_for(3s);
  b.start();
  const wall_ms back = now_ms();
  std::vector<wall_ms> returned;
  for (const auto& v : fleet) {
    const std::string log = v.home + "/log/log.log";
    ASSERT_TRUE(cartest::wait_until([&] { return record_times(log, "Connected to broker").size() >= 2; }, 20s))
        << v.id;
    returned.push_back(record_times(log, "Connected to broker")[1]);
    // Back within 12 s of the broker's return, whatever the draws.
    EXPECT_LT(returned.back() - back, 12000) << v.id;
  }
  EXPECT_GT(std::abs(returned[0] - returned[1]), 500)
      << "both came back within half a second: " << returned[0] - back << " ms and " << returned[1] - back
      << " ms after the broker";
  for (auto& v : fleet) v.car->kill_now();
}

TEST(FailoverE2E, VehicleListingTwoNodesMovesToTheSecondWhenTheFirstStopsAndIsDrivenThere) {
  sandbox box;
  broker first(box), second(box);
  second.bridge_to(first);
  const std::string id = "12020300000001";
  cartest::write_device_id(box, id + "\n");
  auto env = first.env();
  env["CAR_BROKER_HOST"] =
      first.host() + ":" + std::to_string(first.port()) + "," + second.host() + ":" + std::to_string(second.port());
  env["CAR_PAUSE_SCALE"] = "1";
  controller car(box, env);
  car.start();
  ASSERT_TRUE(cartest::wait_until([&] { return subscribed(first, id); }, 60s)) << car.stdout_text();

  // The app talks to the second node only; the cluster carries its command
  // to the vehicle on the first.
  cartest::mqtt_client app(second);
  ASSERT_TRUE(app.wait_connected());
  ASSERT_TRUE(cartest::wait_until(
      [&] {
        app.publish("app2dev/" + id, cartest::drive_message(100));
        return car.wait_trace("pwmWrite 21 83", 200ms);
      },
      20s));
  EXPECT_FALSE(subscribed(second, id));

  first.stop();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(cartest::wait_until([&] { return subscribed(second, id); }, 15s)) << "still not on the second node";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 15s);
  // Subscribed anew there, in the usual order (the second subscription may
  // reach the broker's log a moment after the first), and driven from there.
  auto server_topic_follows = [&] {
    const auto subs = second.subscriptions();
    const auto at = std::find(subs.begin(), subs.end(), "0 app2dev/" + id);
    return at != subs.end() && at + 1 != subs.end() && *(at + 1) == "0 ser2dev/" + id;
  };
  EXPECT_TRUE(cartest::wait_until(server_topic_follows, 5s));
  ASSERT_EQ(app.publish("app2dev/" + id, cartest::drive_message(150)), MOSQ_ERR_SUCCESS);
  EXPECT_TRUE(car.wait_trace("pwmWrite 21 88", 10s));
  car.kill_now();
}

// A node that takes the connection and never answers it (hung, or not MQTT at
// all) is given up after the wait for its answer, and the next node is tried.
TEST(FailoverE2E, ANodeThatNeverAnswersIsLeftForTheNext) {
  sandbox box;
  broker b(box);
  // Listening, never accepting: the kernel completes the handshake and the
  // connection then hears nothing.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string id = "12010100000001";
  cartest::write_device_id(box, id + "\n");
  auto env = b.env();
  env["CAR_BROKER_HOST"] = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "," + b.host() + ":" +
                           std::to_string(b.port());
  env["CAR_PAUSE_SCALE"] = "0.2";  // two seconds for the silent node's answer
  controller car(box, env);
  car.start();
  EXPECT_TRUE(cartest::wait_until([&] { return subscribed(b, id); }, 30s)) << "stuck on the silent node";
  EXPECT_TRUE(car.wait_log("broker did not answer the connection within 2 s", 1s));
  car.kill_now();
  close(silent);
}
