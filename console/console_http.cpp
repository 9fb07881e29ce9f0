/*
 * Serves the page, its event stream and the command endpoint over plain sockets, with one thread
 * per connection. http_start binds the port and starts accept_loop, which gives each accepted
 * connection a thread running serve; that loops over read_request and answers, until the
 * connection ends or turns into an event stream. They share the server behind g(), whose mutex
 * guards the connection list and the stopping flag. A finished thread only marks its entry done;
 * accept_loop joins it when the next connection arrives, or http_stop does.
 */
#include "console/console_http.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "common/c_handles.h"
#include "common/cjson_handles.h"
#include "console/console_broker.h"
#include "console/console_page.h"
#include "console/console_state.h"

namespace {

constexpr size_t c_max_head = 8 * 1024;
constexpr size_t c_max_body = 16 * 1024;
// Open event streams count too, so each page holds a place for as long as its stream is open.
constexpr int c_max_connections = 32;
// An idle kept-alive connection is closed after this; an event stream sends a
// comment this often so that a page that went away is noticed.
constexpr int c_idle_s = 30;
constexpr int c_stream_ping_ms = 15'000;

// Scripts, styles and connections only from here; never framed.
constexpr const char* c_page_headers =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'self'; img-src 'self' data:; frame-ancestors 'none'\r\n";


// Lives in a std::list because its thread keeps a reference to it, which must survive adding and
// removing other entries. done is written and read under the server's mutex.
struct connection {
  fd_handle fd;
  std::thread thread;
  bool done = false;
};

struct server {
  std::mutex mutex;
  fd_handle listener;
  int port = 0;
  std::thread acceptor;
  std::list<connection> connections;
  bool stopping = false;
};

server& g() {
  static server s;
  return s;
}

bool send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the program. send may take only a part, hence the offset.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  const size_t b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Reads one request; false when the peer closed, went idle or sent one that
// is too large or malformed (the connection is then dropped).
bool read_request(int fd, std::string& buffer, http_request* r) {
  for (;;) {
    // Parses before reading, since the buffer may already hold the next request behind the last
    // one.
    switch (http_request_parse(buffer, r)) {
      case http_parse::done: return true;
      case http_parse::bad: return false;
      case http_parse::more: break;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 is the peer's close; the idle timeout set by serve arrives here as an error.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

bool respond(int fd, int status, const char* reason, const std::string& type, const std::string& body,
             bool keep_alive, const char* extra = "") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra;
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return send_all(fd, out + body);
}

bool refuse(int fd, int status, const char* reason, const std::string& why, bool keep_alive) {
  return respond(fd, status, reason, "text/plain; charset=utf-8", why + "\n", keep_alive);
}

bool own_name(const std::string& host_or_origin, const char* scheme) {
  const std::string port = ":" + std::to_string(g().port);
  return host_or_origin == scheme + std::string("127.0.0.1") + port ||
         host_or_origin == scheme + std::string("localhost") + port;
}

// The event stream of one page, until it goes away or the console stops.
void stream_events(int fd) {
  if (!send_all(fd, std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n") + c_page_headers +
                        "Connection: keep-alive\r\n\r\nretry: 1000\n\n")) {
    return;
  }
  // The replay's last_seq is where the live events go on, so none is lost or sent twice between
  // the two.
  state_events events = state_replay();
  for (;;) {
    std::string out;
    // One data line is enough: cJSON escapes line feeds inside strings, so an event's text has
    // none.
    for (const std::string& text : events.texts) out += "data: " + text + "\n\n";
    // state_wait timed out without events. The browser ignores a comment line, but the write shows
    // whether the page is still there.
    if (out.empty()) out = ": still here\n\n";
    if (!send_all(fd, out)) return;
    const uint64_t after = events.last_seq;
    // False means the state was closed, which is how http_stop ends a stream that is waiting here.
    if (!state_wait(after, c_stream_ping_ms, &events)) return;
  }
}

bool handle_send(int fd, const http_request& r) {
  if (!own_name(r.origin, "http://")) {
    return refuse(fd, 403, "Forbidden", "commands come from the console's page only", r.keep_alive);
  }
  if (r.content_type.rfind("application/json", 0) != 0) {
    return refuse(fd, 415, "Unsupported Media Type", "send JSON", r.keep_alive);
  }
  cjson_ptr root(cJSON_ParseWithLength(r.body.data(), r.body.size()));
  const cJSON* device = cJSON_GetObjectItemCaseSensitive(root.get(), "device");
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(root.get(), "message_type");
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(root.get(), "body");
  // Malformed JSON leaves root null; the getters then give null and the type checks fail, so it is
  // answered here as well.
  if (!cJSON_IsString(device) || !cJSON_IsNumber(type) || !cJSON_IsObject(body)) {
    return refuse(fd, 400, "Bad Request", "expected {device, message_type, body}", r.keep_alive);
  }
  switch (broker_send(device->valuestring, type->valueint, body)) {
    case send_result::sent: return respond(fd, 204, "No Content", "", "", r.keep_alive);
    case send_result::refused_type:
      return refuse(fd, 400, "Bad Request", "the console does not send that message type", r.keep_alive);
    case send_result::unknown_vehicle: return refuse(fd, 404, "Not Found", "no such vehicle", r.keep_alive);
    case send_result::broker_down:
      return refuse(fd, 503, "Service Unavailable", "the broker is not connected", r.keep_alive);
  }
  return false;
}

void serve(int fd) {
  // A peer that neither sends nor reads for that long (a page whose stream
  // backs up) gives its place to the next.
  timeval idle{c_idle_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
  std::string buffer;
  http_request r;
  while (read_request(fd, buffer, &r)) {
    // A request by any other name may come from a site whose name was made
    // to point here.
    if (!own_name(r.host, "")) {
      refuse(fd, 421, "Misdirected Request", "ask for 127.0.0.1 or localhost on this port", false);
      return;
    }
    // Without a '?', find gives npos and the whole target is kept; "/console.js?v=2" becomes
    // "/console.js".
    const std::string path = r.target.substr(0, r.target.find('?'));
    bool ok;
    if (r.method == "POST" && path == "/api/send") {
      ok = handle_send(fd, r);
    } else if (r.method != "GET" && r.method != "HEAD") {
      ok = refuse(fd, 405, "Method Not Allowed", "GET the page, POST /api/send", r.keep_alive);
    } else if (path == "/events") {
      stream_events(fd);
      return;
    } else if (const page_file* f = page_file_at(path.c_str())) {
      const std::string body = r.method == "HEAD" ? "" : std::string(reinterpret_cast<const char*>(f->data), f->size);
      ok = respond(fd, 200, "OK", f->content_type, body, r.keep_alive, c_page_headers);
    } else {
      ok = refuse(fd, 404, "Not Found", "no such page", r.keep_alive);
    }
    if (!ok || !r.keep_alive) return;
    r = http_request{};
  }
}

void reap_done(server& s) {
  for (auto it = s.connections.begin(); it != s.connections.end();) {
    if (it->done) {
      // The join is short even under the mutex: the thread needed the mutex only to set done, and
      // that has happened.
      it->thread.join();
      it = s.connections.erase(it);
    } else {
      ++it;
    }
  }
}

void accept_loop() {
  server& s = g();
  for (;;) {
    fd_handle fd(::accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    // Joined first, so finished connections do not count against the limit.
    reap_done(s);
    if (static_cast<int>(s.connections.size()) >= c_max_connections) {
      refuse(fd.get(), 503, "Service Unavailable", "too many connections", false);
      continue;
    }
    connection& c = s.connections.emplace_back();
    c.fd = std::move(fd);
    // Started under the mutex, which the thread needs to set done; c.thread is therefore assigned
    // before reap_done or http_stop can look at the entry.
    c.thread = std::thread([&c] {
      try {
        serve(c.fd.get());
      } catch (...) {
        // A request the console could not take in: that connection ends.
      }
      ::shutdown(c.fd.get(), SHUT_RDWR);
      std::lock_guard lock(g().mutex);
      c.done = true;
    });
  }
}

}  // namespace

http_parse http_request_parse(std::string& buffer, http_request* r) {
  const size_t end = buffer.find("\r\n\r\n");
  // Until the request is complete each call parses the buffer again from its start, so nothing is
  // taken from it before done.
  if (end == std::string::npos) return buffer.size() > c_max_head ? http_parse::bad : http_parse::more;
  if (end > c_max_head) return http_parse::bad;
  const std::string head = buffer.substr(0, end);
  size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const size_t sp1 = first.find(' ');
  // "GET / HTTP/1.1" has its spaces at 3 and 5, giving method "GET" and target "/"; fewer than two
  // spaces is malformed.
  const size_t sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return http_parse::bad;
  *r = http_request{};
  r->method = first.substr(0, sp1);
  r->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // HTTP/1.1 keeps connections open by default; another version does so only if its Connection
  // header says keep-alive.
  r->keep_alive = first.substr(sp2 + 1) == "HTTP/1.1";
  size_t length = 0;
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(line.substr(0, colon));
    const std::string value = trim(line.substr(colon + 1));
    if (name == "host") {
      r->host = value;
    } else if (name == "origin") {
      r->origin = value;
    } else if (name == "content-type") {
      r->content_type = lower(value);
    } else if (name == "connection") {
      r->keep_alive = lower(value) != "close" && (r->keep_alive || lower(value) == "keep-alive");
    } else if (name == "transfer-encoding") {
      return http_parse::bad;  // the page never streams a body
    } else if (name == "content-length") {
      // At most nine digits, so std::stoul can neither throw nor overflow; the real limit is
      // checked below.
      if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) {
        return http_parse::bad;
      }
      length = std::stoul(value);
    }
  }
  if (length > c_max_body) return http_parse::bad;
  // The 4 is the blank line's "\r\n\r\n": with the head's end at 100 and a length of 20, 124 bytes
  // make the request whole, and further bytes stay in the buffer for the next.
  if (buffer.size() < end + 4 + length) return http_parse::more;
  r->body = buffer.substr(end + 4, length);
  buffer.erase(0, end + 4 + length);
  return http_parse::done;
}

int http_start(int port, std::string* why) {
  server& s = g();
  s.stopping = false;
  s.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  // Lets a restarted console bind its port while old connections are still in TIME_WAIT.
  setsockopt(s.listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (!s.listener || ::bind(s.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listener.get(), 16) != 0 ||
      ::getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *why = std::string("cannot listen on 127.0.0.1:") + std::to_string(port) + ": " + std::strerror(errno);
    s.listener.reset();
    return -1;
  }
  // getsockname gave the port really bound, which matters when 0 was asked for. Set before the
  // threads start, as own_name reads it without the lock.
  s.port = ntohs(addr.sin_port);
  s.acceptor = std::thread(accept_loop);
  return s.port;
}

void http_stop() {
  server& s = g();
  if (!s.acceptor.joinable()) return;
  {
    // The shutdowns end blocked reads and writes; with stopping set under the same lock,
    // accept_loop adds no connection after this pass.
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    for (connection& c : s.connections) ::shutdown(c.fd.get(), SHUT_RDWR);
  }
  state_close();  // wakes the event streams
  ::shutdown(s.listener.get(), SHUT_RDWR);
  s.acceptor.join();
  std::list<connection> left;
  {
    std::lock_guard lock(s.mutex);
    // Swapped out so that the joins run without the lock, which each thread takes to set done.
    // Swapping a list keeps the threads' references valid.
    left.swap(s.connections);
  }
  for (connection& c : left) c.thread.join();
  s.listener.reset();
}
