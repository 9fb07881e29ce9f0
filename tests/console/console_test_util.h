// Shared by the console's server tests: raw HTTP over real loopback sockets,
// the event stream as the page reads it, and a console (server and broker
// client) against a real broker.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/c_handles.h"
#include "common/settings.h"
#include "console/console_access.h"
#include "console/console_broker.h"
#include "console/console_http.h"
#include "console/console_state.h"
#include "tests/support/broker.h"
#include "tests/support/sandbox.h"

namespace console_test {

using namespace std::chrono_literals;

inline const std::string c_tank = "12020300000001";
inline const std::string c_drive =
    R"({"pwm_ctrl":{"type":0,"mode":1,"val":100},"pin_setctrl":{"pin":0,"val":0}})";

// A blocking TCP connection to 127.0.0.1:port; empty when refused.
inline fd_handle connect_to(int port) {
  fd_handle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fd_handle();
  return fd;
}

inline bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What a read of a connection brought, and whether the server closed it.
struct reading {
  std::string text;
  bool closed = false;
};

// Reads until the text holds "until" (never, when empty), the server closes,
// or nothing came for the timeout.
inline reading read_until(int fd, const std::string& until, std::chrono::milliseconds timeout = 10s) {
  reading r;
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (until.empty() || r.text.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.text.append(buf, static_cast<size_t>(n));
  }
  return r;
}

// Sends one request and reads until the server closes or the text "until"
// came (an event stream stays open).
inline std::string round_trip(int port, const std::string& request, const std::string& until = "") {
  fd_handle fd = connect_to(port);
  if (!fd || !send_text(fd.get(), request)) return "";
  return read_until(fd.get(), until).text;
}

// The header line that carries the console's key, as its page's requests do.
inline std::string key_cookie() { return std::string("Cookie: ") + c_console_key_cookie + "=" + access_key() + "\r\n"; }

inline int status_of(const std::string& response) {
  return response.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(response.substr(9, 3)) : 0;
}

// Reads one whole response (headers and the body its Content-Length names)
// off a kept-alive connection; empty when it did not come whole.
inline std::string read_response(int fd, std::string& pending, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const size_t cl = pending.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) {
        const size_t total = head_end + 4 + std::stoul(pending.substr(cl + 16));
        if (pending.size() >= total) {
          std::string out = pending.substr(0, total);
          pending.erase(0, total);
          return out;
        }
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    pending.append(buf, static_cast<size_t>(n));
  }
}

// Waits for an event holding the needle, among all since the state's reset.
inline bool wait_event(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
  state_events events;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const std::string& t : events.texts) {
      if (t.find(needle) != std::string::npos) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !state_wait(events.last_seq, static_cast<int>(left.count()), &events)) return false;
  }
}

// The console's page server for one test, stopped however the test ends (an
// ASSERT that returns early too): left running, its thread would still be
// joinable when the binary exits, and std::terminate would end the binary
// instead of the failure being reported.
class http_running {
 public:
  explicit http_running(std::string* why) : port_(http_start(0, why)) {}
  ~http_running() { http_stop(); }
  http_running(const http_running&) = delete;
  http_running& operator=(const http_running&) = delete;
  int port() const { return port_; }

 private:
  int port_;
};

// The console's broker client and page server, on the settings as they
// stand, with the tank listed; *port: the page server's.
inline void console_up(int* port) {
  state_reset();
  state_vehicle(c_tank, false);
  std::string why;
  ASSERT_TRUE(broker_start(&why)) << why;
  *port = http_start(0, &why);
  ASSERT_GT(*port, 0) << why;
}

// The console against a real broker, with the tank listed and an app
// subscribed to every command topic.
class console_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.export_env();
    ASSERT_NO_FATAL_FAILURE(console_up(&port_));
    ASSERT_TRUE(wait_event(R"("type":"broker","connected":true)"));
    // The console counts as connected once it asked for its subscriptions;
    // the broker may take them after a message another client sends at once
    // (a loaded machine did): every test's own messages wait for them.
    ASSERT_TRUE(cartest::wait_until([&] { return broker_.subscriptions().size() >= 4; }, 20s))
        << "the console's subscriptions did not reach the broker";
    ASSERT_TRUE(app_.subscribe("app2dev/#"));
  }
  void TearDown() override {
    http_stop();
    broker_stop();
    access_reset();
  }

  std::string post(const std::string& body, const std::string& headers) {
    return round_trip(port_, "POST /api/send HTTP/1.1\r\n" + headers + "Content-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  // The console by its name, with its key.
  std::string own() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n" + key_cookie(); }
  std::string from_page() const {
    return own() + "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\nContent-Type: application/json\r\n";
  }
  std::string command(int message_type, const std::string& body) const {
    return R"({"device":")" + c_tank + R"(","message_type":)" + std::to_string(message_type) + R"(,"body":)" + body +
           "}";
  }

  cartest::sandbox box_;
  cartest::broker broker_{box_};
  cartest::mqtt_client app_{broker_};
  int port_ = 0;
};

}  // namespace console_test
