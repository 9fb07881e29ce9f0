/*
 * Runs a scripted HTTP server on one background thread, which takes each connection from accept
 * through reading, recording and answering before it accepts the next. The test's threads feed it
 * through the reply queue and the route table and read back the recorded requests, all under one
 * mutex. Every blocking wait for input polls an eventfd beside the socket, so the destructor can
 * end the thread wherever it waits. A request is recorded before its reply is chosen, so a test
 * may see it before the client has its answer.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <strings.h>

namespace cartest {

namespace {

// For failures where throwing is no option, as in the destructor: aborts the whole process.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "http_server: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// A set-up that fails is the test's failure, never the end of the test
// binary: thrown before the server's thread exists, so nothing is left
// joinable, and gtest reports it as the test's.
[[noreturn]] void set_up_failed(const char* what) {
  throw std::runtime_error(std::string("http_server: ") + what + ": " + std::strerror(errno));
}

// Binds a loopback TCP socket to a port the kernel picks.
fd_handle bind_loopback(int& port) {
  fd_handle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) set_up_failed("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) set_up_failed("bind");
  socklen_t len = sizeof addr;
  // Port 0 left the choice to the kernel, so the number is known only by asking the bound socket.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) set_up_failed("getsockname");
  port = ntohs(addr.sin_port);
  return fd;
}

struct reason_row {
  int status;
  const char* text;
};
constexpr reason_row c_reasons[] = {
    {100, "Continue"}, {200, "OK"},        {204, "No Content"},           {301, "Moved Permanently"},
    {302, "Found"},    {400, "Bad Request"}, {404, "Not Found"},          {500, "Internal Server Error"},
    {206, "Partial Content"}, {416, "Range Not Satisfiable"},
    {503, "Service Unavailable"},
};

const char* reason_text(int status) {
  for (const auto& row : c_reasons) {
    if (row.status == status) return row.text;
  }
  // A status missing from the table still gets a phrase, so the status line keeps its three parts.
  return "Status";
}

// One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
// gone into a false return; without it SIGPIPE could kill the test process.
bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  // The carriage return is stripped here because the header lines are split at the newline alone:
  // " 12\r" becomes "12".
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<std::string> http_request_record::header_values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) out.push_back(value);
  }
  return out;
}

http_server::http_server(mode m) : mode_(m) {
  listen_fd_ = bind_loopback(port_);
  if (::listen(listen_fd_.get(), 16) != 0) set_up_failed("listen");
  wake_fd_ = fd_handle(::eventfd(0, EFD_CLOEXEC));
  if (!wake_fd_) set_up_failed("eventfd");
  // Started last: the thread uses the listening socket and the eventfd at once, and a throw after
  // this point would leave it joinable.
  thread_ = std::thread(&http_server::run, this);
}

http_server::~http_server() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  // The eventfd stays readable from now on, so every poll of the thread wakes.
  if (::write(wake_fd_.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) die("eventfd write");
  // The thread must be gone before the members are destroyed, since it uses the mutex, the scripts
  // and the held connections.
  thread_.join();
}

std::string http_server::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void http_server::reply(http_reply r) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(r));
}

std::vector<http_request_record> http_server::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool http_server::wait_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts all requests since the start, not new ones, so it returns at once when enough have
  // already come; false when the time runs out.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void http_server::route(const std::string& target, http_reply r) {
  std::lock_guard lock(mutex_);
  for (auto& [t, reply] : routes_) {
    if (t == target) {
      reply = std::move(r);
      return;
    }
  }
  routes_.emplace_back(target, std::move(r));
}

// A route wins over the scripted queue. With A and B queued, requests get A, B, B, B: the last one
// is copied but never popped.
http_reply http_server::next_reply(const std::string& target) {
  std::lock_guard lock(mutex_);
  for (auto& [t, reply] : routes_) {
    if (t != target) continue;
    // The copy tells serve whether this one request is cut, while the stored route keeps the
    // countdown. With cut_requests 2, two requests get a copy marked 1 and the third gets 0, the
    // whole body.
    http_reply r = reply;
    if (reply.cut_requests > 0) {
      --reply.cut_requests;
      r.cut_requests = 1;
    }
    return r;
  }
  if (replies_.empty()) return http_reply{404, "", {}};
  http_reply r = replies_.front();
  if (replies_.size() > 1) replies_.pop_front();
  return r;
}

// Waits until fd has data (or was closed by the peer), for at most
// timeout_ms (-1: no bound); false once the server is stopping or the time
// is up.
bool http_server::wait_readable(int fd, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // Clamped at 0 because poll takes a negative time as no bound at all.
      wait = static_cast<int>(std::max<long long>(0, left.count()));
    }
    const int n = ::poll(fds, 2, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // The stop signal is looked at first, so a client that keeps sending cannot delay the
    // shutdown.
    if (fds[1].revents != 0) return false;
    // Any event counts, a hang-up or error too: the caller's next recv or accept finds out which.
    if (fds[0].revents != 0) return true;
  }
}

// The server serves one connection at a time, so a connection that is not
// one of the test's requests would hold up the one that is, until it times
// out: a stray client on a port the kernel handed out again (another test's
// MQTT client retrying a stopped broker's port waits a minute for its
// answer). A request starts with a method's capitals and comes whole within
// a few seconds; anything else is dropped.
constexpr int c_request_wait_ms = 5000;

// Gathers bytes until the head and the announced body are both there; false on a stop, a timeout,
// a closed connection or a first byte that is no capital. The deadline covers the whole request,
// so a slow trickle does not extend it.
bool http_server::read_request(int fd, http_request_record& out) {
  std::string buf;
  size_t header_end = std::string::npos;
  size_t content_length = 0;
  bool continued = false;
  char chunk[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(c_request_wait_ms);
  for (;;) {
    // The head is parsed only once, when its blank line first appears; parsing again on later
    // chunks would add every header twice.
    if (header_end == std::string::npos) {
      header_end = buf.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::istringstream head(buf.substr(0, header_end));
        std::string line;
        std::getline(head, line);
        std::istringstream request_line(line);
        request_line >> out.method >> out.target >> out.version;
        while (std::getline(head, line)) {
          const size_t colon = line.find(':');
          if (colon == std::string::npos) continue;
          out.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        }
        const auto lengths = out.header_values("Content-Length");
        if (!lengths.empty()) content_length = std::strtoull(lengths.front().c_str(), nullptr, 10);
      }
    }
    if (header_end != std::string::npos) {
      // The 4 is the blank line's own length: with header_end 40 and 50 bytes read, 6 bytes of
      // body are there. Without a Content-Length, 0 are needed and the request is complete.
      const size_t have = buf.size() - (header_end + 4);
      if (have >= content_length) {
        out.body = buf.substr(header_end + 4, content_length);
        return true;
      }
      const auto expect = out.header_values("Expect");
      // A client that sends this header may hold its body back until told to go on. It is answered
      // once, and only while body bytes are still lacking.
      if (!continued && !expect.empty() && strcasecmp(expect.front().c_str(), "100-continue") == 0) {
        continued = true;
        if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The check for 0 also keeps a negative rest from reaching wait_readable, where it would mean
    // waiting without bound.
    if (left.count() <= 0 || !wait_readable(fd, static_cast<int>(left.count()))) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    // Judged from the first chunk on, so a stray client is dropped at once instead of holding the
    // thread for the full wait.
    if (buf[0] < 'A' || buf[0] > 'Z') return false;
  }
}

void http_server::serve(fd_handle conn) {
  http_request_record req;
  if (!read_request(conn.get(), req)) return;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
  }
  changed_.notify_all();
  if (mode_ == mode::silent) {
    // Moved into held_ because the connection would otherwise close when this function returns.
    held_.push_back(std::move(conn));
    return;
  }
  http_reply r = next_reply(req.target);
  const auto ranges = req.header_values("Range");
  // Only the open form "bytes=N-" is honoured; "bytes=0-99" gets the whole body with 200. A reply
  // with an announced length is left alone, as its mismatch is the point.
  if (r.status == 200 && r.announced_length < 0 && !ranges.empty() && ranges.front().rfind("bytes=", 0) == 0 &&
      ranges.front().back() == '-') {
    const unsigned long long from = std::strtoull(ranges.front().c_str() + 6, nullptr, 10);
    const std::string whole = std::to_string(r.body.size());
    if (from >= r.body.size()) {
      r.status = 416;
      r.headers.push_back("Content-Range: bytes */" + whole);
      r.body.clear();
    } else {
      r.status = 206;
      r.headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(r.body.size() - 1) +
                          "/" + whole);
      r.body = r.body.substr(from);
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_text(r.status) + "\r\n";
  bool has_type = false;
  for (const auto& h : r.headers) {
    if (strncasecmp(h.c_str(), "Content-Type:", 13) == 0) has_type = true;
    out += h + "\r\n";
  }
  if (!has_type) out += "Content-Type: application/json\r\n";
  // Taken after the range is applied but before any cut, so a cut reply still announces its full
  // length and the client can tell that bytes are missing.
  const long long length = r.announced_length >= 0 ? r.announced_length : static_cast<long long>(r.body.size());
  out += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  if (r.cut_requests == 0) {
    send_all(conn.get(), out + r.body);
    return;
  }
  // cut_after counts from the start of the range: from byte 4 with cut_after 2, bytes 4 and 5 go
  // out. One beyond the body's end sends all of it.
  send_all(conn.get(), out + r.body.substr(0, static_cast<size_t>(std::max(0LL, r.cut_after))));
  if (!r.hold_after_cut) return;
  // Until the client closes (or the server stops): nothing more comes.
  char sink[4096];
  // What the client still sends is read and thrown away, so that its close is noticed. No other
  // connection is served meanwhile.
  while (wait_readable(conn.get())) {
    const ssize_t n = ::recv(conn.get(), sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

void http_server::run() noexcept {
  try {
    for (;;) {
      // False here means stopping, as there is no timeout: the normal way out of the thread.
      if (!wait_readable(listen_fd_.get())) return;
      fd_handle conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) serve(std::move(conn));
    }
  } catch (const std::exception& e) {
    // An exception leaving the thread would end the test binary; caught here, it ends only the
    // serving, and the destructor can still join.
    std::fprintf(stderr, "http_server: %s\n", e.what());
  }
}

// The socket is never put to listening, and it closes on return. The number is not reserved after
// that.
int closed_port() {
  int port = 0;
  fd_handle fd = bind_loopback(port);
  return port;
}

}  // namespace cartest
