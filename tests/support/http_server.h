// A tiny real HTTP/1.1 server for tests, on 127.0.0.1 and a free port, served
// by one thread of the test process. It answers every request with the next
// scripted reply and records what it received; in silent mode it accepts,
// reads and records the request and then never answers, holding the
// connection open until the server is destroyed. One connection is served at
// a time; each reply closes its connection. A request with "Range:
// bytes=N-" for a reply of status 200 gets 206 and the body from byte N
// (416 past its end).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/c_handles.h"

namespace cartest {

struct http_reply {
  int status = 200;
  std::string body;
  // Extra header lines ("Location: /x"); Content-Length and Connection are
  // always sent, Content-Type: application/json unless given here.
  std::vector<std::string> headers = {};
  // >= 0: the Content-Length sent instead of the body's own (a longer one
  // makes the reply a truncated one, as the connection closes after the body).
  long long announced_length = -1;
  // A link that fails: the first cut_requests requests for this reply's
  // route get only cut_after bytes of the body (of the range asked), then
  // the connection closes, or with hold_after_cut stays open without a byte
  // more until the client gives up.
  int cut_requests = 0;
  long long cut_after = 0;
  bool hold_after_cut = false;
};

struct http_request_record {
  std::string method;   // "POST"
  std::string target;   // "/api/v1/device/config"
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // Values of every header with that name (compared without letter case).
  std::vector<std::string> header_values(const std::string& name) const;
};

class http_server {
 public:
  enum class mode { answer, silent };

  // Throws std::runtime_error when it cannot listen (a test failure, with no
  // thread left behind).
  explicit http_server(mode m = mode::answer);
  ~http_server();  // stops and joins the thread, closes every connection
  http_server(const http_server&) = delete;
  http_server& operator=(const http_server&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;  // "http://127.0.0.1:<port>" + path

  // Replies are used in order; the last one keeps answering once the others
  // are used up. Without any, requests get 404 and an empty body.
  void reply(http_reply r);
  // The reply for every request of that target ("/x.deb"), before the
  // scripted ones; a later route for the same target replaces it.
  void route(const std::string& target, http_reply r);

  std::vector<http_request_record> requests() const;
  bool wait_requests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void run() noexcept;
  void serve(fd_handle conn);
  bool read_request(int fd, http_request_record& out);
  bool wait_readable(int fd, int timeout_ms = -1);
  http_reply next_reply(const std::string& target);

  mode mode_;
  fd_handle listen_fd_;
  fd_handle wake_fd_;  // eventfd: the destructor's stop signal
  int port_ = 0;
  std::vector<fd_handle> held_;  // silent mode's open connections; server thread only
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<http_reply> replies_;
  std::vector<std::pair<std::string, http_reply>> routes_;
  std::vector<http_request_record> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

// A loopback port where nothing listens (bound once to find it, then closed),
// so that a connection is refused at once.
int closed_port();

}  // namespace cartest
