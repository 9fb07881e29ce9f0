// The console's server against hostile or careless local clients, over real
// loopback sockets: slow and idle connection floods, event streams that go
// away, and requests framed so that two parsers could read them apart.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/console_page.h"
#include "tests/console/console_test_util.h"

namespace {

using namespace console_test;
using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

std::string lower_copy(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string get(const std::string& host, const std::string& path, const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + key_cookie() + "\r\n";
}

// The soft open-file limit of this process, raised to at least want; false
// when even root may not.
bool raise_open_files(rlim_t want) {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  if (l.rlim_cur >= want) return true;
  l.rlim_cur = want;
  l.rlim_max = std::max(l.rlim_max, want);
  return setrlimit(RLIMIT_NOFILE, &l) == 0;
}

// Waits until the server has closed every one of the connections, and gives
// the time each one was closed, in ms since start (-1: still open at the end).
std::vector<double> close_times(const std::vector<fd_handle>& fds, clock_type::time_point start,
                                std::chrono::milliseconds timeout) {
  std::vector<double> at(fds.size(), -1);
  std::vector<size_t> open(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) open[i] = i;
  const auto end = clock_type::now() + timeout;
  while (!open.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
    if (left.count() <= 0) break;
    std::vector<pollfd> p;
    for (size_t i : open) p.push_back({fds[i].get(), POLLIN | POLLRDHUP, 0});
    if (::poll(p.data(), p.size(), static_cast<int>(left.count())) <= 0) break;
    std::vector<size_t> still;
    for (size_t k = 0; k < p.size(); ++k) {
      bool closed = (p[k].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      if (!closed && (p[k].revents & POLLIN) != 0) {
        char buf[1024];
        closed = ::recv(p[k].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
      }
      if (closed) {
        at[open[k]] = ms_since(start);
      } else {
        still.push_back(open[k]);
      }
    }
    open.swap(still);
  }
  return at;
}

class ConsoleUnderLoad : public console_fixture {
 protected:
  // Before the server starts, which sizes its pools by the limit: both ends
  // of every flood connection live in this process.
  ConsoleUnderLoad() : raised_(raise_open_files(8192)) {}

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The page as a browser loads it (the page and its two files on one
  // kept-alive connection), then one of its commands; the time taken, or -1
  // with what went wrong.
  double load_page_and_command(std::string* what) {
    const auto t0 = clock_type::now();
    fd_handle fd = connect_to(port_);
    if (!fd) {
      *what = "refused";
      return -1;
    }
    std::string pending;
    for (const char* path : {"/", "/console.js", "/console.css"}) {
      const page_file* f = page_file_at(path);
      if (!send_text(fd.get(), get(host(), path))) {
        *what = std::string("cannot send GET ") + path;
        return -1;
      }
      const std::string r = read_response(fd.get(), pending);
      if (status_of(r) != 200 || r.size() < f->size) {
        *what = std::string("GET ") + path + ": " + r.substr(0, 40);
        return -1;
      }
    }
    const std::string body = command(2003, "{}");
    if (!send_text(fd.get(), "POST /api/send HTTP/1.1\r\n" + from_page() + "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body)) {
      *what = "cannot send the command";
      return -1;
    }
    const std::string r = read_response(fd.get(), pending);
    if (status_of(r) != 204) {
      *what = "command: " + r.substr(0, 40);
      return -1;
    }
    return ms_since(t0);
  }

  bool raised_;
};

TEST_F(ConsoleUnderLoad, ThePageLoadsAndItsCommandsActDuring200SlowAnd2000IdleConnections) {
  if (!raised_) GTEST_SKIP() << "cannot raise the open-file limit to 8192";
  constexpr size_t c_slow = 200, c_idle = 2000;
  // Slowloris: a request line, then one header byte a second on each, never
  // the blank line that ends the headers.
  // Each close is timed from before the first of its kind was made, so that
  // no close is early by the time the others took to make (a loaded machine
  // takes a second for the 2,000).
  const auto slow_start = clock_type::now();
  std::vector<fd_handle> slow;
  for (size_t i = 0; i < c_slow; ++i) {
    slow.push_back(connect_to(port_));
    ASSERT_TRUE(slow.back()) << i;
    ASSERT_TRUE(send_text(slow.back().get(), "GET / HTTP/1.1\r\n"));
  }
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread trickle([&] {
    const std::string bytes = "X-a: b\r\n";
    std::unique_lock lock(m);
    for (int k = 0; k < 40 && !stop; ++k) {  // bounded: 40 s at most
      for (const fd_handle& fd : slow) ::send(fd.get(), &bytes[k % bytes.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      cv.wait_for(lock, 1s, [&] { return stop; });
    }
  });
  const auto stop_trickle = [&] {
    {
      std::lock_guard lock(m);
      stop = true;
    }
    cv.notify_all();
    trickle.join();
  };
  const auto idle_start = clock_type::now();
  std::vector<fd_handle> idle;
  for (size_t i = 0; i < c_idle && idle.size() == i; ++i) idle.push_back(connect_to(port_));
  if (idle.size() != c_idle || !idle.back()) {
    stop_trickle();
    FAIL() << "only " << idle.size() << " idle connections";
  }

  // The server's closes are timed from now on, while the page is loaded.
  std::vector<double> idle_closed, slow_closed;
  std::thread idle_watch([&] { idle_closed = close_times(idle, idle_start, 20s); });
  std::thread slow_watch([&] { slow_closed = close_times(slow, slow_start, 20s); });

  // Twice: at once, and a few seconds into the flood.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) std::this_thread::sleep_for(3s);
    std::string what;
    const double took = load_page_and_command(&what);
    std::printf("[ measure  ] page and command during the flood (round %d): %.1f ms\n", round, took);
    EXPECT_GE(took, 0) << what;
    EXPECT_LT(took, 1000) << "round " << round;
    const auto t0 = clock_type::now();
    const std::string s = round_trip(port_, get(host(), "/events"), R"({"type":"ready"})");
    std::printf("[ measure  ] event stream ready during the flood (round %d): %.1f ms\n", round, ms_since(t0));
    EXPECT_NE(s.find(R"({"type":"ready"})"), std::string::npos) << s.substr(0, 60);
    EXPECT_LT(ms_since(t0), 1000);
  }
  EXPECT_TRUE(app_.wait_count("app2dev/" + c_tank, 2, 10s)) << "the commands did not reach the vehicle";

  // The server ends them itself: the idle ones after the idle time, the slow
  // ones when their headers are not whole after the header time from their
  // first byte, although a byte keeps coming every second.
  idle_watch.join();
  slow_watch.join();
  stop_trickle();
  const auto [idle_min, idle_max] = std::minmax_element(idle_closed.begin(), idle_closed.end());
  const auto [slow_min, slow_max] = std::minmax_element(slow_closed.begin(), slow_closed.end());
  std::printf("[ measure  ] idle connections closed after %.0f..%.0f ms, slow ones after %.0f..%.0f ms\n", *idle_min,
              *idle_max, *slow_min, *slow_max);
  EXPECT_EQ(std::count(idle_closed.begin(), idle_closed.end(), -1.0), 0);
  EXPECT_EQ(std::count(slow_closed.begin(), slow_closed.end(), -1.0), 0);
  EXPECT_GE(*idle_min, c_http_idle_ms - 500);
  EXPECT_LT(*idle_max, c_http_idle_ms + 10'000);
  EXPECT_GE(*slow_min, c_http_head_ms - 500);
  EXPECT_LT(*slow_max, c_http_head_ms + 10'000);
}

// With the request pool smaller than the flood, the connections that waited
// longest without a whole request make room for new ones.
TEST_F(ConsoleUnderLoad, AFullRequestPoolGivesUpItsOldestWaitingConnections) {
  if (!raised_) GTEST_SKIP() << "cannot raise the open-file limit to 8192";
  http_stop();
  std::string why;
  port_ = http_start(0, &why, http_limits{64, c_http_limits.stream_slots});
  ASSERT_GT(port_, 0) << why;
  std::vector<fd_handle> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(connect_to(port_));
    ASSERT_TRUE(idle.back());
  }
  // Accepted in order: everything but the newest 64 has been given up, at
  // once (well before the idle time would have closed them).
  const std::vector<fd_handle> oldest(std::make_move_iterator(idle.begin()),
                                      std::make_move_iterator(idle.begin() + 200));
  const auto t0 = clock_type::now();
  const std::vector<double> closed = close_times(oldest, t0, std::chrono::milliseconds(c_http_idle_ms / 2));
  EXPECT_EQ(std::count(closed.begin(), closed.end(), -1.0), 0);
  std::vector<pollfd> newest;
  for (size_t i = idle.size() - 50; i < idle.size(); ++i) newest.push_back({idle[i].get(), POLLIN | POLLRDHUP, 0});
  EXPECT_EQ(::poll(newest.data(), newest.size(), 0), 0) << "one of the newest connections was closed";
  std::string what;
  const double took = load_page_and_command(&what);
  EXPECT_GE(took, 0) << what;
  EXPECT_LT(took, 1000);
}

class ConsoleStreams : public console_fixture {
 protected:
  fd_handle open_stream(std::string* got = nullptr) {
    fd_handle fd = connect_to(port_);
    if (!fd || !send_text(fd.get(), "GET /events HTTP/1.1\r\n" + own() + "\r\n")) return fd_handle();
    reading r = read_until(fd.get(), R"({"type":"ready"})", 10s);
    if (got != nullptr) *got = r.text;
    return r.text.find(R"({"type":"ready"})") == std::string::npos ? fd_handle() : std::move(fd);
  }
};

TEST_F(ConsoleStreams, AStreamThePageClosedGivesItsSlotBackAtOnce) {
  std::vector<fd_handle> streams;
  for (int i = 0; i < c_http_limits.stream_slots; ++i) {
    streams.push_back(open_stream());
    ASSERT_TRUE(streams.back()) << i;
  }
  std::string refused;
  EXPECT_FALSE(open_stream(&refused));
  EXPECT_EQ(status_of(refused), 503) << refused;
  streams.clear();  // the page went away
  const auto t0 = clock_type::now();
  fd_handle again = open_stream();
  const double took = ms_since(t0);
  std::printf("[ measure  ] a new stream after the page closed its streams: %.1f ms\n", took);
  EXPECT_TRUE(again);
  EXPECT_LT(took, 1000);
}

TEST_F(ConsoleStreams, FullStreamSlotsLeaveThePagesRequestsWorking) {
  // Fewer request slots than there are streams: a stream that held one would
  // leave none.
  http_stop();
  std::string why;
  port_ = http_start(0, &why, http_limits{4, c_http_limits.stream_slots});
  ASSERT_GT(port_, 0) << why;
  std::vector<fd_handle> streams;
  for (int i = 0; i < c_http_limits.stream_slots; ++i) {
    streams.push_back(open_stream());
    ASSERT_TRUE(streams.back()) << i;
  }
  EXPECT_EQ(status_of(round_trip(port_, "GET / HTTP/1.1\r\n" + own() + "Connection: close\r\n\r\n")), 200);
  EXPECT_EQ(status_of(post(command(2003, "{}"), from_page())), 204);
  ASSERT_TRUE(app_.wait_count("app2dev/" + c_tank, 1, 10s));
  // The streams still follow the state.
  app_.publish("dev_rtinfo/" + c_tank, R"({"type":"tank_angle","angle":33})");
  for (const fd_handle& s : streams) EXPECT_FALSE(read_until(s.get(), R"("angle":33)").text.empty());
}

TEST_F(ConsoleStreams, AnIdleKeptAliveConnectionIsClosedAfterTheIdleTime) {
  fd_handle fd = connect_to(port_);
  ASSERT_TRUE(fd);
  std::string pending;
  ASSERT_TRUE(send_text(fd.get(), "GET / HTTP/1.1\r\n" + own() + "\r\n"));
  ASSERT_EQ(status_of(read_response(fd.get(), pending)), 200);
  // Kept alive: a second request on it is served.
  ASSERT_TRUE(send_text(fd.get(), "GET /console.css HTTP/1.1\r\n" + own() + "\r\n"));
  ASSERT_EQ(status_of(read_response(fd.get(), pending)), 200);
  const auto t0 = clock_type::now();
  const reading r = read_until(fd.get(), "", std::chrono::milliseconds(c_http_idle_ms + 10'000));
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.text, "");
  EXPECT_GE(ms_since(t0), c_http_idle_ms - 500);
}


using ConsoleHttp = console_fixture;

// HEAD gets exactly the headers GET gets, and nothing after them: the next
// answer on the connection follows at once.
TEST_F(ConsoleHttp, HeadAnswersWithTheHeadersOfGetAndNoBody) {
  const auto without_connection = [](std::string head) {
    const size_t at = head.find("Connection: ");
    return at == std::string::npos ? head : head.erase(at, head.find("\r\n", at) + 2 - at);
  };
  for (const char* path : {"/", "/console.js", "/nothing"}) {
    fd_handle fd = connect_to(port_);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(send_text(fd.get(), std::string("HEAD ") + path + " HTTP/1.1\r\n" + own() + "\r\nGET " + path +
                                        " HTTP/1.1\r\n" + own() + "Connection: close\r\n\r\n"));
    const reading r = read_until(fd.get(), "", 10s);
    ASSERT_TRUE(r.closed) << path;
    const size_t head_end = r.text.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << path;
    const std::string head = r.text.substr(0, head_end + 4);
    const std::string rest = r.text.substr(head_end + 4);
    ASSERT_EQ(rest.rfind("HTTP/1.1 ", 0), 0u) << path << ": a body after HEAD's headers\n" << rest.substr(0, 80);
    const size_t get_end = rest.find("\r\n\r\n");
    ASSERT_NE(get_end, std::string::npos);
    const std::string get_head = rest.substr(0, get_end + 4);
    EXPECT_EQ(without_connection(head), without_connection(get_head)) << path;
    const size_t cl = get_head.find("Content-Length: ");
    ASSERT_NE(cl, std::string::npos);
    EXPECT_EQ(rest.size() - get_end - 4, std::stoul(get_head.substr(cl + 16))) << path;
    EXPECT_GT(std::stoul(get_head.substr(cl + 16)), 0u) << path;
  }
}

// The listener is 127.0.0.1's alone: not even another loopback address
// reaches it, let alone another interface.
TEST_F(ConsoleHttp, ListensOn127001Only) {
  fd_handle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7f000002);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  EXPECT_NE(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(connect_to(port_));
}

// The page loads nothing from anywhere else, and its policy would not let it.
TEST_F(ConsoleHttp, ThePageNamesNoOtherPlace) {
  for (const char* path : {"/", "/console.js", "/console.css"}) {
    const std::string r = round_trip(port_, std::string("GET ") + path + " HTTP/1.1\r\n" + own() + "Connection: close\r\n\r\n");
    ASSERT_EQ(status_of(r), 200) << path << "\n" << r.substr(0, 200);
    EXPECT_NE(r.find("Content-Security-Policy: default-src 'self'; img-src 'self' data:; frame-ancestors 'none'\r\n"),
              std::string::npos)
        << path;
    const std::string body = r.substr(r.find("\r\n\r\n") + 4);
    EXPECT_EQ(body.find("://"), std::string::npos) << path;
    EXPECT_EQ(lower_copy(body).find("src=\"//"), std::string::npos) << path;
  }
}

// One request framed in a way that the console refuses: 400, the connection
// closed, and nothing after the refusal read as a request; or one it takes,
// answered and kept alive. %H is the console's host:port, %P its port, %O its
// origin, %K the cookie line with its key, %Z a NUL.
struct framing_row {
  const char* what;
  const char* request;
  int status;
  bool closed;
};

class ConsoleFraming : public console_fixture, public ::testing::WithParamInterface<framing_row> {};

TEST_P(ConsoleFraming, IsAnsweredAsTheRowSays) {
  const framing_row& row = GetParam();
  std::string request = row.request;
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  for (size_t at; (at = request.find("%H")) != std::string::npos;) request.replace(at, 2, host);
  for (size_t at; (at = request.find("%O")) != std::string::npos;) request.replace(at, 2, "http://" + host);
  for (size_t at; (at = request.find("%P")) != std::string::npos;) request.replace(at, 2, std::to_string(port_));
  const std::string body = command(2003, "{}");
  for (size_t at; (at = request.find("%L")) != std::string::npos;) request.replace(at, 2, std::to_string(body.size()));
  for (size_t at; (at = request.find("%B")) != std::string::npos;) request.replace(at, 2, body);
  for (size_t at; (at = request.find("%Z")) != std::string::npos;) request.replace(at, 2, std::string(1, '\0'));
  for (size_t at; (at = request.find("%K")) != std::string::npos;) request.replace(at, 2, key_cookie());
  fd_handle fd = connect_to(port_);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(send_text(fd.get(), request));
  const reading r = read_until(fd.get(), "", row.closed ? 10s : 1s);
  EXPECT_EQ(status_of(r.text), row.status) << row.what << "\n" << r.text;
  EXPECT_EQ(r.closed, row.closed) << row.what << "\n" << r.text;
  size_t responses = 0;
  for (size_t at = 0; (at = r.text.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) ++responses;
  EXPECT_EQ(responses, 1u) << row.what << "\n" << r.text;
  if (row.status == 400) {
    // Nothing of it reached the vehicle.
    EXPECT_EQ(status_of(post(command(2003, "{}"), from_page())), 204);
    ASSERT_TRUE(app_.wait_count("app2dev/" + c_tank, 1, 10s));
    EXPECT_EQ(app_.messages("app2dev/" + c_tank).size(), 1u) << row.what;
  }
}

// %B is a command the console would send, %L its length.
INSTANTIATE_TEST_SUITE_P(
    Requests, ConsoleFraming,
    ::testing::Values(
        framing_row{"two equal Content-Length",
                    "POST /api/send HTTP/1.1\r\nHost: %H\r\nOrigin: %O\r\nContent-Type: application/json\r\n"
                    "Content-Length: %L\r\nContent-Length: %L\r\n\r\n%B",
                    400, true},
        framing_row{"Content-Length 0 then the length of a request smuggled in the body",
                    "POST /api/send HTTP/1.1\r\nHost: %H\r\nOrigin: %O\r\nContent-Type: application/json\r\n"
                    "Content-Length: 0\r\nContent-Length: 999\r\n\r\n"
                    "POST /api/send HTTP/1.1\r\nHost: %H\r\nOrigin: %O\r\nContent-Type: application/json\r\n"
                    "Content-Length: %L\r\n\r\n%B",
                    400, true},
        framing_row{"a list of lengths", "GET / HTTP/1.1\r\nHost: %H\r\nContent-Length: 0, 0\r\n\r\n", 400, true},
        framing_row{"a signed length", "GET / HTTP/1.1\r\nHost: %H\r\nContent-Length: +0\r\n\r\n", 400, true},
        framing_row{"a chunked body",
                    "POST /api/send HTTP/1.1\r\nHost: %H\r\nOrigin: %O\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n34\r\n%B\r\n0\r\n\r\n",
                    400, true},
        framing_row{"Transfer-Encoding beside Content-Length",
                    "POST /api/send HTTP/1.1\r\nHost: %H\r\nOrigin: %O\r\nContent-Type: application/json\r\n"
                    "Content-Length: %L\r\nTransfer-Encoding: identity\r\n\r\n%B",
                    400, true},
        framing_row{"any Transfer-Encoding, even on a GET", "GET / HTTP/1.1\r\nHost: %H\r\nTransfer-Encoding: x\r\n\r\n",
                    400, true},
        framing_row{"two Host, another site's last", "GET / HTTP/1.1\r\nHost: evil.example\r\nHost: %H\r\n\r\n", 400,
                    true},
        framing_row{"two Host, both the console", "GET / HTTP/1.1\r\nHost: %H\r\nHost: %H\r\n\r\n", 400, true},
        framing_row{"two Origin, the page's last",
                    "POST /api/send HTTP/1.1\r\nHost: %H\r\nOrigin: http://evil.example\r\nOrigin: %O\r\n"
                    "Content-Type: application/json\r\nContent-Length: %L\r\n\r\n%B",
                    400, true},
        framing_row{"a header line without a colon", "GET / HTTP/1.1\r\nHost: %H\r\nnonsense\r\n\r\n", 400, true},
        framing_row{"white space before the colon", "GET / HTTP/1.1\r\nHost : %H\r\n\r\n", 400, true},
        framing_row{"a folded header line", "GET / HTTP/1.1\r\nHost: %H\r\nX-a: b\r\n c\r\n\r\n", 400, true},
        framing_row{"a bare line feed", "GET / HTTP/1.1\r\nHost: %H\nX-a: b\r\n\r\n", 400, true},
        framing_row{"a NUL in a value", "GET / HTTP/1.1\r\nHost: %H\r\nX-a: b%Zc\r\n\r\n", 400, true},
        framing_row{"a request line of four parts", "GET / HTTP/1.1 x\r\nHost: %H\r\n\r\n", 400, true},
        framing_row{"an unknown version", "GET / HTTP/7.1\r\nHost: %H\r\n\r\n", 400, true},
        framing_row{"the host name in capitals", "GET / HTTP/1.1\r\nHost: LOCALHOST:%P\r\n%K\r\n", 200, false},
        framing_row{"the address as given", "GET / HTTP/1.1\r\nHost: %H\r\n%K\r\n", 200, false},
        framing_row{"the page's origin in capitals",
                    "POST /api/send HTTP/1.1\r\nHost: LocalHost:%P\r\nOrigin: HTTP://LOCALHOST:%P\r\n%K"
                    "Content-Type: application/json\r\nContent-Length: %L\r\n\r\n%B",
                    204, false}));

}  // namespace
