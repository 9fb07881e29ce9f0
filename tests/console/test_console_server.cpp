// The console's server against a real broker: what the page may send and
// what it is refused, and what the vehicles' messages become on the event
// stream. Requests are written byte for byte, as another site's page or a
// name pointed at loopback would send them.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/console/console_test_util.h"

namespace {

using namespace console_test;
using ConsoleServer = console_fixture;

TEST_F(ConsoleServer, APageCommandReachesTheVehicleInItsEnvelope) {
  const std::string r = post(R"({"device":")" + c_tank + R"(","message_type":3,"body":)" + c_drive + "}", from_page());
  EXPECT_EQ(status_of(r), 204) << r;
  // The 204 reply and the delivery through the broker are separate, so the message may arrive a
  // little after the response.
  ASSERT_TRUE(app_.wait_count("app2dev/" + c_tank, 1, 10s));
  EXPECT_EQ(app_.messages("app2dev/" + c_tank).at(0).payload, R"({"head":{"message_type":3},"body":)" + c_drive + "}");
  EXPECT_TRUE(wait_event(R"("type":"sent","device":")" + c_tank));
}

struct refusal {
  const char* what;
  const char* body;     // %D is the tank's ID
  // 0: from the page; 1: no origin; 2: another site; 3: not JSON; 4: another
  // host name; 5: from the page without the key; 6: with another key; 7: the
  // key under another cookie's name
  int headers;
  int status;
};

// ConsoleServer already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ConsoleRefuses : public ConsoleServer, public ::testing::WithParamInterface<refusal> {};

TEST_P(ConsoleRefuses, AndSendsNothing) {
  const refusal& c = GetParam();
  std::string body = c.body;
  for (size_t at; (at = body.find("%D")) != std::string::npos;) body.replace(at, 2, c_tank);
  const std::string port = std::to_string(port_);
  const std::string headers[] = {
      from_page(),
      own() + "Content-Type: application/json\r\n",
      own() + "Origin: http://evil.example\r\nContent-Type: application/json\r\n",
      own() + "Origin: http://127.0.0.1:" + port + "\r\nContent-Type: text/plain\r\n",
      "Host: evil.example:" + port + "\r\nOrigin: http://evil.example:" + port + "\r\nContent-Type: application/json\r\n",
      "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\nContent-Type: application/json\r\n",
      "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port +
          "\r\nContent-Type: application/json\r\nCookie: " + c_console_key_cookie + "=" + std::string(32, '0') + "\r\n",
      "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port +
          "\r\nContent-Type: application/json\r\nCookie: x" + c_console_key_cookie + "=" + access_key() + "\r\n",
  };
  const std::string r = post(body, headers[c.headers]);
  EXPECT_EQ(status_of(r), c.status) << c.what << "\n" << r;
  // A command that was let through would be here by the time a good one is.
  post(R"({"device":")" + c_tank + R"(","message_type":2003,"body":{}})", from_page());
  ASSERT_TRUE(app_.wait_count("app2dev/" + c_tank, 1, 10s));
  EXPECT_EQ(app_.messages("app2dev/" + c_tank).size(), 1u) << c.what;
}

// A named string with static lifetime, because the refusal rows keep only the pointer from c_str()
// and read it when the tests run.
const std::string c_drive_request = std::string(R"({"device":"%D","message_type":3,"body":)") + c_drive + "}";

INSTANTIATE_TEST_SUITE_P(
    Requests, ConsoleRefuses,
    ::testing::Values(refusal{"no origin (not the page's fetch)", c_drive_request.c_str(), 1, 403},
                      refusal{"another site's page", c_drive_request.c_str(), 2, 403},
                      refusal{"a form post", c_drive_request.c_str(), 3, 415},
                      refusal{"a name pointed at loopback", c_drive_request.c_str(), 4, 421},
                      refusal{"no key", c_drive_request.c_str(), 5, 401},
                      refusal{"another key", c_drive_request.c_str(), 6, 401},
                      refusal{"the key in another cookie's name", c_drive_request.c_str(), 7, 401},
                      refusal{"a reboot, not allowed", R"({"device":"%D","message_type":2011,"body":{}})", 0, 403},
                      refusal{"an ID change, not allowed",
                              R"({"device":"%D","message_type":2002,"body":{"id":"1","date":"2"}})", 0, 403},
                      refusal{"audio, not allowed",
                              R"({"device":"%D","message_type":2001,"body":{"audioLink":"http://a/b.mp3","key":"k","status":0,"volume":1}})",
                              0, 403},
                      refusal{"a Wi-Fi change, not allowed",
                              R"({"device":"%D","message_type":2004,"body":{"wifi_ssid":"evil","wifi_password":"x"}})", 0,
                              403},
                      refusal{"a type the console never sends", R"({"device":"%D","message_type":2006,"body":{}})", 0,
                              403},
                      refusal{"an unknown vehicle", R"({"device":"12020300000009","message_type":3,"body":{}})", 0, 404},
                      refusal{"a topic wildcard for a device", R"({"device":"+","message_type":3,"body":{}})", 0, 404},
                      refusal{"a body that is not an object", R"({"device":"%D","message_type":3,"body":[1]})", 0, 400},
                      refusal{"not JSON", "{", 0, 400}));

TEST_F(ConsoleServer, ARequestLargerThanAnyCommandIsDropped) {
  const std::string r = post(R"({"device":")" + c_tank + R"(","message_type":3,"body":{"x":")" +
                                 std::string(32 * 1024, 'a') + "\"}}",
                             from_page());
  // An oversized request gets no status at all; the connection just closes and round_trip returns
  // what it read, which is nothing.
  EXPECT_EQ(r, "");
}

TEST_F(ConsoleServer, WithTheBrokerDownACommandIsRefusedAs503) {
  broker_.stop();
  // The console must have noticed the loss first, or the command could still be taken as sendable.
  // Type 2003 is accepted while the broker is up, so the 503 comes from the connection alone.
  ASSERT_TRUE(wait_event(R"("type":"broker","connected":false)"));
  const std::string r = post(R"({"device":")" + c_tank + R"(","message_type":2003,"body":{}})", from_page());
  EXPECT_EQ(status_of(r), 503) << r;
}

TEST_F(ConsoleServer, ThePageComesWithItsOwnOriginOnly) {
  const std::string r = round_trip(port_, "GET / HTTP/1.1\r\n" + own() + "Connection: close\r\n\r\n");
  EXPECT_EQ(status_of(r), 200) << r;
  EXPECT_NE(r.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
  EXPECT_EQ(status_of(round_trip(port_, "GET /nothing HTTP/1.1\r\n" + own() + "Connection: close\r\n\r\n")), 404);
  // The host check covers plain page loads as well as commands. This request does not ask for a
  // close, so the read ends when the server closes or the receive timeout passes.
  EXPECT_EQ(status_of(round_trip(port_, "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n")), 421);
}

TEST_F(ConsoleServer, VehicleMessagesBecomeEventsAndAStreamStartsWithHello) {
  app_.publish("dev2app/" + c_tank,
               R"({"body":{"ip":"192.0.2.2","ID":"app2dev/x","V":"11.85","I":"0.52","Tem":"45.68°C","version":"1.0.0\n"},"head":{"message_type":1}})");
  app_.publish("dev_rtinfo/" + c_tank, R"({"type":"tank_angle","angle":72.5})");
  app_.publish(c_tank, R"({"body":{"current_connected":"home","available_wifi":[]},"head":{"message_type":3003}})");
  // The heartbeat's "V" and "I" arrive as strings and leave as numbers, "Tem" stays text, and the
  // newline at the end of the version is gone.
  EXPECT_TRUE(wait_event(R"("V":11.85,"I":0.52,"Tem":"45.68°C","version":"1.0.0"})"));
  EXPECT_TRUE(wait_event(R"("type":"angle","device":")" + c_tank));
  EXPECT_TRUE(wait_event(R"("type":"reply","device":")" + c_tank));
  // A second vehicle on the broker is listed by its first heartbeat.
  app_.publish("dev2app/12010100000002", R"({"body":{"V":"12.00","I":"0.10"},"head":{"message_type":1}})");
  // Nothing registered this vehicle beforehand. Its model is the third to sixth digits of the ID:
  // 12 0101 00000002 gives "0101".
  EXPECT_TRUE(wait_event(
      R"({"type":"vehicle","device":"12010100000002","model":"0101","name":"large wheeled car","board":false,"turret":false})"));

  // An event stream stays open, so the read stops at the "ready" event; what came before it is the
  // opening replay checked below.
  const std::string s = round_trip(port_, "GET /events HTTP/1.1\r\n" + own() + "\r\n", R"({"type":"ready"})");
  EXPECT_NE(s.find("Content-Type: text/event-stream"), std::string::npos) << s;
  const size_t hello = s.find("data: {\"type\":\"hello\"");
  ASSERT_NE(hello, std::string::npos) << s;
  EXPECT_LT(hello, s.find("\"type\":\"vehicle\""));
  EXPECT_EQ(s.find("car-test-pw"), std::string::npos);  // the login never reaches the page
}

// Every path is behind the key: the page, its files, the event stream and
// the recordings (the black box's whole record) tell nothing without it.
TEST_F(ConsoleServer, WithoutItsKeyEveryPathIs401) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const char* path : {"/", "/console.js", "/events", "/api/recordings", "/api/recording?n=0", "/nothing"}) {
    for (const char* method : {"GET", "HEAD"}) {
      const std::string r = round_trip(port_, std::string(method) + " " + path + " HTTP/1.1\r\n" + host +
                                                  "Connection: close\r\n\r\n");
      EXPECT_EQ(status_of(r), 401) << method << " " << path << "\n" << r;
      EXPECT_EQ(r.find("data:"), std::string::npos) << path;
    }
  }
  // A key that is one character short, or longer, is no key.
  const std::string k = access_key();
  for (const std::string& wrong : {k.substr(0, k.size() - 1), k + "0", std::string()}) {
    const std::string r =
        round_trip(port_, "GET /?key=" + wrong + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(status_of(r), 401) << wrong;
    EXPECT_EQ(r.find("Set-Cookie"), std::string::npos);
  }
}

// Another user of the board (a uid of no account here) reaches 127.0.0.1
// like anyone: without the key every request of theirs is 401, a drive, a
// Wi-Fi change and the recordings among them, and nothing reaches the
// vehicle; the same requests with the key would go through.
TEST_F(ConsoleServer, AnotherUserWithoutTheKeyGets401ForEveryRequest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string page = host + "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\nContent-Type: application/json\r\n";
  const std::string drive = command(3, c_drive);
  const std::string wifi = command(2004, R"({"wifi_ssid":"evil","wifi_password":"x"})");
  const std::vector<std::string> requests = {
      "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      "GET /events HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      "GET /api/recordings HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      "GET /api/recording?n=0 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      "POST /api/send HTTP/1.1\r\n" + page + "Content-Length: " + std::to_string(drive.size()) +
          "\r\nConnection: close\r\n\r\n" + drive,
      "POST /api/send HTTP/1.1\r\n" + page + "Content-Length: " + std::to_string(wifi.size()) +
          "\r\nConnection: close\r\n\r\n" + wifi,
  };
  // The child only makes system calls: this process has threads.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t c_other = 54329;
    if (setgroups(0, nullptr) != 0 || setresgid(c_other, c_other, c_other) != 0 ||
        setresuid(c_other, c_other, c_other) != 0) {
      _exit(100);
    }
    int not_401 = 0;
    for (const std::string& r : requests) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      char got[16] = {};
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::write(fd, r.data(), r.size()) != static_cast<ssize_t>(r.size()) || ::read(fd, got, 12) != 12 ||
          std::memcmp(got, "HTTP/1.1 401", 12) != 0) {
        ++not_401;
      }
      ::close(fd);
    }
    _exit(not_401);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 100) << "could not become another user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "requests answered otherwise than 401";
  // Nothing of theirs reached the vehicle: a command of the page's own is
  // the first the app hears.
  EXPECT_EQ(status_of(post(command(2003, "{}"), from_page())), 204);
  ASSERT_TRUE(app_.wait_count("app2dev/" + c_tank, 1, 10s));
  EXPECT_EQ(app_.messages("app2dev/" + c_tank).size(), 1u);
}

// The address the console prints: the key goes into a cookie only the
// console's own requests carry, and the page comes without it in its address.
TEST_F(ConsoleServer, ItsPrintedAddressKeepsTheKeyInAStrictHttpOnlyCookie) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string r =
      round_trip(port_, "GET /?key=" + access_key() + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(status_of(r), 303) << r;
  EXPECT_NE(r.find("\r\nLocation: /\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find(std::string("\r\nSet-Cookie: ") + c_console_key_cookie + "=" + access_key() +
                   "; Path=/; HttpOnly; SameSite=Strict\r\n"),
            std::string::npos)
      << r;
  // A new start is a new key: the old one opens nothing.
  const std::string old = access_key();
  http_stop();
  std::string why;
  port_ = http_start(0, &why);
  ASSERT_GT(port_, 0) << why;
  EXPECT_NE(access_key(), old);
  EXPECT_EQ(access_key().size(), 32u);
  const std::string again = round_trip(port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                                  "\r\nCookie: " + c_console_key_cookie + "=" + old +
                                                  "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(again), 401);
}

// What changes the vehicle beyond its motion goes out only when the console
// was started with it allowed, and the page is told what it may offer.
TEST_F(ConsoleServer, AllowedCommandsGoOutAndThePageIsToldWhichItMayOffer) {
  std::string why;
  EXPECT_FALSE(access_allow("audio,nuke", &why));
  EXPECT_NE(why.find("nuke"), std::string::npos);
  access_reset();
  const std::string before = round_trip(port_, "GET /events HTTP/1.1\r\n" + own() + "\r\n", R"({"type":"ready"})");
  EXPECT_NE(before.find(R"("sendable":[3,4,2003,2012])"), std::string::npos) << before;
  ASSERT_TRUE(access_allow("audio,wifi", &why)) << why;
  EXPECT_EQ(status_of(post(command(2004, R"({"wifi_ssid":"home","wifi_password":"pw"})"), from_page())), 204);
  ASSERT_TRUE(app_.wait_count("app2dev/" + c_tank, 1, 10s));
  EXPECT_EQ(status_of(post(command(2011, "{}"), from_page())), 403);
  const std::string after = round_trip(port_, "GET /events HTTP/1.1\r\n" + own() + "\r\n", R"({"type":"ready"})");
  EXPECT_NE(after.find(R"("sendable":[3,4,2003,2012,2001,2004])"), std::string::npos) << after;
  post(command(2003, "{}"), from_page());
  ASSERT_TRUE(app_.wait_count("app2dev/" + c_tank, 2, 10s));
  EXPECT_EQ(app_.messages("app2dev/" + c_tank).size(), 2u);
}

}  // namespace
