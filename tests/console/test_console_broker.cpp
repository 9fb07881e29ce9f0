// The console's broker connection over several endpoints: it goes round all
// of them, on the controller's reconnect pauses, and the page follows the
// vehicle from one node to the next.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/process_run.h"
#include "tests/console/console_test_util.h"

namespace {

using namespace console_test;
using clock_type = std::chrono::steady_clock;

std::string heartbeat(const char* volts) {
  return std::string(R"({"body":{"ip":"192.0.2.2","ID":"app2dev/x","V":")") + volts +
         R"(","I":"0.50","Tem":"45.68°C","version":"1.0.0\n"},"head":{"message_type":1}})";
}

std::string address(const cartest::broker& b) { return b.host() + ":" + std::to_string(b.port()); }

// An event stream read as the page reads it: everything since it opened.
class page_stream {
 public:
  explicit page_stream(int port) : fd_(connect_to(port)) {
    send_text(fd_.get(), "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " +
                             c_console_key_cookie + "=" + access_key() + "\r\n\r\n");
  }
  // Waits until the stream, after what was looked for last, holds the needle;
  // calls nudge every 200 ms meanwhile (a vehicle's next heartbeat).
  bool shows(const std::string& needle, std::chrono::milliseconds timeout, const std::function<void()>& nudge = {}) {
    const auto end = clock_type::now() + timeout;
    while (clock_type::now() < end) {
      const size_t at = text_.find(needle, from_);
      if (at != std::string::npos) {
        from_ = at + needle.size();
        return true;
      }
      if (nudge) nudge();
      const reading r = read_until(fd_.get(), needle, 200ms);
      text_ += r.text;
      if (r.closed) return text_.find(needle, from_) != std::string::npos;
    }
    return false;
  }
  const std::string& text() const { return text_; }

 private:
  fd_handle fd_;
  std::string text_;
  size_t from_ = 0;
};

class ConsoleBroker : public ::testing::Test {
 protected:
  void TearDown() override {
    http_stop();
    broker_stop();
  }
  void start(const std::string& endpoints) {
    setenv("CAR_BROKER_HOST", endpoints.c_str(), 1);
    car_settings_reload();
    ASSERT_NO_FATAL_FAILURE(console_up(&port_));
  }
  std::string from_page() const {
    const std::string p = std::to_string(port_);
    return "Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\nContent-Type: application/json\r\n" +
           "Cookie: " + c_console_key_cookie + "=" + access_key() + "\r\n";
  }

  cartest::sandbox box_;
  int port_ = 0;
};

// Two nodes, a vehicle on each (the same ID, telling them apart by its
// voltage): the page sees the first node's vehicle, then, with the first
// node stopped, the second's, its commands going there; then the first
// again when the second stops (round robin, back to the start of the list).
TEST_F(ConsoleBroker, FollowsEveryEndpointInTurnAndThePageShowsTheVehicleAgain) {
  cartest::broker first(box_), second(box_);
  first.export_env();
  ASSERT_NO_FATAL_FAILURE(start(address(first) + "," + address(second)));
  cartest::mqtt_client on_first(first), on_second(second);
  ASSERT_TRUE(on_second.subscribe("app2dev/#"));
  page_stream page(port_);
  const auto beat = [&](cartest::mqtt_client& on, const char* volts) {
    return [&on, volts] { on.publish("dev2app/" + c_tank, heartbeat(volts)); };
  };

  ASSERT_TRUE(page.shows(R"({"type":"ready"})", 10s)) << page.text();
  ASSERT_TRUE(page.shows(R"("V":11.25,)", 15s, beat(on_first, "11.25"))) << page.text();

  first.stop();
  const auto stopped = clock_type::now();
  ASSERT_TRUE(page.shows(R"({"type":"broker","connected":false)", 10s)) << page.text();
  ASSERT_TRUE(page.shows(R"({"type":"broker","connected":true,"broker":")" + address(second) + "\"", 15s))
      << page.text();
  const double took = std::chrono::duration<double>(clock_type::now() - stopped).count();
  std::printf("[ measure  ] on the second node %.2f s after the first stopped\n", took);
  ASSERT_TRUE(page.shows(R"("V":11.5,)", 10s, beat(on_second, "11.50"))) << page.text();
  // A page opened now (a reload) is shown the vehicle at once.
  page_stream reload(port_);
  EXPECT_TRUE(reload.shows(R"({"type":"vehicle","device":")" + c_tank, 10s));
  EXPECT_TRUE(reload.shows(R"("V":11.5,)", 10s));
  // Its commands go out on the second node.
  const std::string body = R"({"device":")" + c_tank + R"(","message_type":2003,"body":{}})";
  const std::string r = round_trip(port_, "POST /api/send HTTP/1.1\r\n" + from_page() + "Content-Length: " +
                                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(status_of(r), 204) << r;
  EXPECT_TRUE(on_second.wait_count("app2dev/" + c_tank, 1, 10s));

  first.start();
  second.stop();
  ASSERT_TRUE(page.shows(R"({"type":"broker","connected":true,"broker":")" + address(first) + "\"", 15s))
      << page.text();
  EXPECT_TRUE(page.shows(R"("V":11.75,)", 10s, beat(on_first, "11.75"))) << page.text();
}

// Nodes that fail in two ways: one closes every connection at once, the
// other takes it and never answers. The console tries them in turn, leaves
// the silent one at the answer's deadline, and waits between attempts on the
// controller's ladder (a random pause in [step / 2, step) of 2, 4, 8, 10 s),
// here scaled by 0.2.
TEST_F(ConsoleBroker, AttemptsGoRoundTheEndpointsOnTheControllersPauses) {
  struct node {
    fd_handle listener;
    int port = 0;
  };
  node nodes[2];
  for (node& n : nodes) {
    n.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(n.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(n.listener.get(), 8), 0);
    ASSERT_EQ(::getsockname(n.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    n.port = ntohs(addr.sin_port);
  }
  constexpr double c_scale = 0.2;
  constexpr size_t c_attempts = 6;
  setenv("CAR_PAUSE_SCALE", "0.2", 1);
  setenv("CAR_BACKOFF_SEED", "7", 1);
  setenv("CAR_BROKER_USER", "car", 1);
  setenv("CAR_BROKER_PASSWORD", "car-test-pw", 1);
  const auto t0 = clock_type::now();
  ASSERT_NO_FATAL_FAILURE(
      start("127.0.0.1:" + std::to_string(nodes[0].port) + ",127.0.0.1:" + std::to_string(nodes[1].port)));

  // Which node each attempt reached and when (s since the start).
  std::vector<std::pair<int, double>> attempts;
  std::vector<fd_handle> held;  // the silent node's connections
  const auto end = t0 + 30s;
  while (attempts.size() < c_attempts && clock_type::now() < end) {
    pollfd p[2] = {{nodes[0].listener.get(), POLLIN, 0}, {nodes[1].listener.get(), POLLIN, 0}};
    if (::poll(p, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & POLLIN) == 0) continue;
      fd_handle fd(::accept4(nodes[i].listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      attempts.emplace_back(i, std::chrono::duration<double>(clock_type::now() - t0).count());
      if (i == 1) held.push_back(std::move(fd));
    }
  }
  broker_stop();
  unsetenv("CAR_PAUSE_SCALE");
  unsetenv("CAR_BACKOFF_SEED");
  ASSERT_EQ(attempts.size(), c_attempts);

  // The ladder's steps after each failed attempt, and how long each attempt
  // itself lasts: none on the closing node, the answer's 10 s on the silent one.
  const double steps[] = {2, 4, 8, 10, 10};
  std::string seen;
  for (size_t i = 0; i < attempts.size(); ++i) {
    seen += std::to_string(attempts[i].first) + "@" + std::to_string(attempts[i].second) + " ";
    EXPECT_EQ(attempts[i].first, static_cast<int>(i % 2)) << "attempt " << i;
  }
  for (size_t i = 0; i + 1 < attempts.size(); ++i) {
    const double pass = attempts[i].first == 1 ? 10 * c_scale : 0;
    const double gap = attempts[i + 1].second - attempts[i].second;
    EXPECT_GE(gap, pass + steps[i] / 2 * c_scale - 0.05) << "after attempt " << i << ": " << seen;
    EXPECT_LT(gap, pass + steps[i] * c_scale + 1.0) << "after attempt " << i << ": " << seen;
  }
}

}  // namespace

// What the page sends: drive and pin commands with the end-to-end freshness
// proof, the newest token of the vehicle's probes in their head, other
// requests as they were; everything with a message expiry of 1 s. Seen by
// mosquitto_sub, which prints the expiry the broker passes on.
TEST_F(ConsoleBroker, DriveAndPinCommandsCarryTheProbesNewestTokenAndEverythingExpiresInASecond) {
  cartest::broker b(box_);
  b.export_env();
  ASSERT_NO_FATAL_FAILURE(start(address(b)));
  page_stream page(port_);
  // Connected: in the stream's first event, or in one of its own after it.
  ASSERT_TRUE(page.shows(R"("connected":true)", 15s)) << page.text();
  cartest::mqtt_client vehicle(b);
  ASSERT_TRUE(vehicle.wait_connected());
  // The console's own subscription to the probes is in place once the broker
  // lists it; then the vehicle's probes reach it.
  ASSERT_TRUE(cartest::wait_until(
      [&] {
        for (const auto& sub : b.subscriptions())
          if (sub.find("dev_probe/+") != std::string::npos) return true;
        return false;
      },
      10s));
  vehicle.publish("dev_probe/" + c_tank, R"({"token":41})");
  vehicle.publish("dev_probe/" + c_tank, R"({"token":42})");
  const size_t subs_before = b.subscriptions().size();
  auto seen = std::async(std::launch::async, [&] {
    return process_run({"mosquitto_sub", "-h", b.host(), "-p", std::to_string(b.port()), "-u", b.user(), "-P",
                        b.password(), "-V", "mqttv5", "-C", "3", "-W", "20", "-t", "app2dev/" + c_tank, "-F", "%E %p"},
                       child_output::capture, 1 << 16, false, {}, std::chrono::seconds(30));
  });
  ASSERT_TRUE(cartest::wait_until([&] { return b.subscriptions().size() > subs_before; }, 10s));
  std::this_thread::sleep_for(200ms);  // the probes' way to the console, on loopback
  const auto send = [&](int type, const std::string& body) {
    const std::string req = R"({"device":")" + c_tank + R"(","message_type":)" + std::to_string(type) +
                            R"(,"body":)" + body + "}";
    const std::string r = round_trip(port_, "POST /api/send HTTP/1.1\r\n" + from_page() + "Content-Length: " +
                                                std::to_string(req.size()) + "\r\nConnection: close\r\n\r\n" + req);
    EXPECT_EQ(status_of(r), 204) << r;
  };
  send(3, R"({"pwm_ctrl":{"type":0,"mode":1,"val":120},"pin_setctrl":{"pin":0,"val":0}})");
  send(4, R"({"pwm_ctrl":{},"pin_setctrl":{"pin":27,"val":1}})");
  send(2003, "{}");
  const child_result r = seen.get();
  ASSERT_TRUE(r.exited_ok()) << r.output;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.output.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.output.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 3u) << r.output;
  for (const std::string& l : lines) EXPECT_EQ(l.substr(0, 2), "1 ") << l;
  EXPECT_NE(lines[0].find(R"("message_type":3,"fresh":{"token":42,"sent":)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("message_type":4,"fresh":{"token":42,"sent":)"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].find("fresh"), std::string::npos) << lines[2];
}
