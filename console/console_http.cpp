#include "console/console_http.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/c_handles.h"
#include "common/cjson_handles.h"
#include "console/console_access.h"
#include "console/console_broker.h"
#include "console/console_page.h"
#include "console/console_recording.h"
#include "console/console_state.h"

namespace {

constexpr size_t c_max_head = 8 * 1024;
constexpr size_t c_max_body = 16 * 1024;
// An event stream sends a comment this often, so that a page that went away
// without a word (no FIN: a machine that slept) is noticed by the write.
constexpr int c_stream_ping_ms = 15'000;
// A peer that takes none of an answer or of its stream for this long gives
// its place to the next (a page whose stream backs up, a client that never
// reads).
constexpr int c_stall_ms = 20'000;
// Open files kept back from the request slots: the broker client, the board
// followers' files and inotify, the listener, epoll and its eventfd.
constexpr int c_spare_files = 64;
constexpr int c_listen_backlog = 1024;

// Scripts, styles and connections only from here; never framed.
constexpr const char* c_page_headers =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'self'; img-src 'self' data:; frame-ancestors 'none'\r\n";

constexpr const char* c_stream_headers = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";

// waiting: no byte of the next request yet; reading: a request is coming in;
// answering: its answer is being written (nothing more is read meanwhile);
// stream: an event stream.
enum class phase { waiting, reading, answering, stream };

struct connection {
  fd_handle fd;
  phase at = phase::waiting;
  std::string in;
  std::string out;
  size_t out_done = 0;
  bool close_after = false;  // close once out is written
  bool peer_done = false;    // the peer shut its side: no more requests
  bool dead = false;         // closed; freed after the current round of events
  uint32_t interest = 0;     // what epoll waits for on it now
  uint64_t stream_seq = 0;   // stream: the last event it was given
  std::list<connection>::iterator self;
  // Its one deadline; timers.end() when none.
  std::multimap<int64_t, connection*>::iterator timer;
  // Its place among the connections without a whole request (waiting or
  // reading), oldest first; queue.end() when not there.
  std::list<connection*>::iterator queued;
};

struct server {
  fd_handle listener;
  fd_handle epoll;
  fd_handle wake;   // eventfd: state events, and the stop
  fd_handle spare;  // an open file given up to refuse a connection when none is left
  int port = 0;
  int request_slots = 0;
  int stream_slots = 0;
  int requests = 0;  // connections in the request slots
  int streams = 0;
  std::list<connection> connections;
  // Closed in this round of events: later events of the round may still name
  // them, so they are freed after it.
  std::list<connection> closed;
  std::multimap<int64_t, connection*> timers;
  std::list<connection*> queue;
  int64_t next_ping_ms = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

server& g() {
  static server s;
  return s;
}

// Distinguishes the listener and the eventfd from connections in epoll's data.
char s_listener_tag, s_wake_tag;

int64_t now_ms() { return console_monotonic_ns() / 1'000'000; }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool token_char(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool token(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return token_char(c); });
}

// Visible characters, spaces and tabs, and bytes above ASCII; no control
// character (a CR, LF or NUL inside a value is how one header is hidden in
// another).
bool field_value(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  const size_t b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The console by either of its names, in any case (host names are).
bool own_name(const std::string& host_or_origin, const char* scheme) {
  const std::string port = ":" + std::to_string(g().port);
  const std::string name = lower(host_or_origin);
  return name == scheme + std::string("127.0.0.1") + port || name == scheme + std::string("localhost") + port;
}

// --- connections ---------------------------------------------------------

void set_timer(server& s, connection& c, int64_t at_ms) {
  if (c.timer != s.timers.end()) s.timers.erase(c.timer);
  c.timer = at_ms < 0 ? s.timers.end() : s.timers.emplace(at_ms, &c);
}

void unqueue(server& s, connection& c) {
  if (c.queued == s.queue.end()) return;
  s.queue.erase(c.queued);
  c.queued = s.queue.end();
}

void want(server& s, connection& c, uint32_t events) {
  if (c.interest == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &c;
  epoll_ctl(s.epoll.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
  c.interest = events;
}

void close_connection(server& s, connection& c) {
  if (c.dead) return;
  c.dead = true;
  set_timer(s, c, -1);
  unqueue(s, c);
  if (c.at == phase::stream) {
    --s.streams;
  } else {
    --s.requests;
  }
  // Closing the descriptor takes it out of epoll; the peer sees the close now.
  c.fd.reset();
  s.closed.splice(s.closed.end(), s.connections, c.self);
}

// The connection has no request under way: it waits for the next one, for a
// short time, and may be given up for a newcomer.
void start_waiting(server& s, connection& c) {
  c.at = phase::waiting;
  unqueue(s, c);
  c.queued = s.queue.insert(s.queue.end(), &c);
  set_timer(s, c, now_ms() + c_http_idle_ms);
  want(s, c, EPOLLIN | EPOLLRDHUP);
}

void feed_stream(server& s, connection& c);

// Writes what the connection has pending; false when it was closed.
bool flush(server& s, connection& c) {
  bool progressed = false;
  while (c.out_done < c.out.size()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data() + c.out_done, c.out.size() - c.out_done,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out_done += static_cast<size_t>(n);
      progressed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (progressed || c.timer == s.timers.end()) set_timer(s, c, now_ms() + c_stall_ms);
      want(s, c, c.at == phase::stream ? EPOLLIN | EPOLLRDHUP | EPOLLOUT : EPOLLOUT);
      return true;
    }
    close_connection(s, c);
    return false;
  }
  c.out.clear();
  c.out_done = 0;
  set_timer(s, c, -1);
  if (c.close_after) {
    close_connection(s, c);
    return false;
  }
  if (c.at == phase::stream) {
    want(s, c, EPOLLIN | EPOLLRDHUP);
  } else if (c.at == phase::answering) {
    start_waiting(s, c);
  }
  return true;
}

void respond(connection& c, const http_request& r, int status, const char* reason, const std::string& type,
             const std::string& body, const char* extra = "") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra;
  out += r.keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  // HEAD: the headers GET would have, the same length, and no body.
  if (r.method != "HEAD") out += body;
  c.out += out;
  c.close_after = c.close_after || !r.keep_alive;
}

void refuse(connection& c, const http_request& r, int status, const char* reason, const std::string& why) {
  respond(c, r, status, reason, "text/plain; charset=utf-8", why + "\n");
}

void handle_send(connection& c, const http_request& r) {
  if (!own_name(r.origin, "http://")) {
    return refuse(c, r, 403, "Forbidden", "commands come from the console's page only");
  }
  if (r.content_type.rfind("application/json", 0) != 0) {
    return refuse(c, r, 415, "Unsupported Media Type", "send JSON");
  }
  cjson_ptr root(cJSON_ParseWithLength(r.body.data(), r.body.size()));
  const cJSON* device = cJSON_GetObjectItemCaseSensitive(root.get(), "device");
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(root.get(), "message_type");
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(root.get(), "body");
  if (!cJSON_IsString(device) || !cJSON_IsNumber(type) || !cJSON_IsObject(body)) {
    return refuse(c, r, 400, "Bad Request", "expected {device, message_type, body}");
  }
  if (!access_type_allowed(type->valueint)) {
    return refuse(c, r, 403, "Forbidden", "the console was not started with that command allowed (--allow)");
  }
  switch (broker_send(device->valuestring, type->valueint, body)) {
    case send_result::sent: return respond(c, r, 204, "No Content", "", "");
    case send_result::refused_type:
      return refuse(c, r, 400, "Bad Request", "the console does not send that message type");
    case send_result::unknown_vehicle: return refuse(c, r, 404, "Not Found", "no such vehicle");
    case send_result::broker_down: return refuse(c, r, 503, "Service Unavailable", "the broker is not connected");
  }
}

// The connection becomes an event stream: out of the request slots into a
// stream slot, the whole state first, then every change.
void start_stream(server& s, connection& c) {
  --s.requests;
  ++s.streams;
  c.at = phase::stream;
  c.in.clear();
  state_events events = state_replay();
  c.out += std::string(c_stream_headers) + c_page_headers + "Connection: keep-alive\r\n\r\nretry: 1000\n\n";
  for (const std::string& text : events.texts) c.out += "data: " + text + "\n\n";
  c.stream_seq = events.last_seq;
}

// One whole request: its answer is queued on the connection. True when the
// connection became an event stream.
bool handle(server& s, connection& c, const http_request& r) {
  // A request by any other name may come from a site whose name was made to
  // point here.
  http_request closing = r;
  closing.keep_alive = false;
  if (!own_name(r.host, "")) {
    refuse(c, closing, 421, "Misdirected Request", "ask for 127.0.0.1 or localhost on this port");
    return false;
  }
  // Everything behind the key: the page too, so that whoever has not got it
  // learns nothing of the vehicles, and the recordings, which are the black
  // box's whole record.
  bool from_query = false;
  if (!access_key_matches(access_offered_key(r.target, r.cookies, &from_query))) {
    refuse(c, r, 401, "Unauthorized", "the console needs its key: open the address it printed");
    return false;
  }
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (from_query) {
    // The address with the key, opened once: the key goes into the cookie
    // and the address bar is given the page without it.
    const std::string keep = std::string("Set-Cookie: ") + c_console_key_cookie + "=" + access_key() +
                             "; Path=/; HttpOnly; SameSite=Strict\r\n";
    if (r.method == "GET" && path == "/") {
      respond(c, r, 303, "See Other", "", "", (keep + "Location: /\r\n" + c_page_headers).c_str());
      return false;
    }
  }
  if (r.method == "POST" && path == "/api/send") {
    handle_send(c, r);
  } else if (r.method != "GET" && r.method != "HEAD") {
    refuse(c, r, 405, "Method Not Allowed", "GET the page, POST /api/send");
  } else if (path == "/api/recordings") {
    respond(c, r, 200, "OK", "application/json", recordings_json(), c_page_headers);
  } else if (path == "/api/recording") {
    // ?n=N, the recording's number in the list.
    const size_t q = r.target.find("?n=");
    std::string lines, why;
    if (q == std::string::npos || !recording_lines(r.target.substr(q + 3), &lines, &why)) {
      refuse(c, r, 404, "Not Found", "no such recording" + (why.empty() ? std::string() : ": " + why));
    } else {
      respond(c, r, 200, "OK", "application/x-ndjson", lines, c_page_headers);
    }
  } else if (path == "/events" && r.method == "HEAD") {
    c.out += std::string(c_stream_headers) + c_page_headers + "Connection: keep-alive\r\n\r\n";
  } else if (path == "/events") {
    if (s.streams >= s.stream_slots) {
      refuse(c, closing, 503, "Service Unavailable", "too many event streams");
      return false;
    }
    start_stream(s, c);
    return true;
  } else if (const page_file* f = page_file_at(path.c_str())) {
    respond(c, r, 200, "OK", f->content_type, std::string(reinterpret_cast<const char*>(f->data), f->size),
            c_page_headers);
  } else {
    refuse(c, r, 404, "Not Found", "no such page");
  }
  return false;
}

// Takes the requests off what the connection has sent, one after the other
// as each answer is written.
void process_input(server& s, connection& c) {
  while (!c.dead && (c.at == phase::waiting || c.at == phase::reading)) {
    if (c.at == phase::waiting && !c.in.empty()) {
      // Its first byte: from here the request has a fixed time to be whole,
      // however slowly the rest trickles in.
      c.at = phase::reading;
      set_timer(s, c, now_ms() + c_http_head_ms);
    }
    http_request r;
    const http_parse got = http_request_parse(c.in, &r);
    if (got == http_parse::more) {
      if (c.peer_done) close_connection(s, c);  // it will never be whole
      return;
    }
    if (got == http_parse::too_large) return close_connection(s, c);
    unqueue(s, c);
    c.at = phase::answering;
    set_timer(s, c, -1);
    if (got == http_parse::malformed) {
      // Whatever follows may be read differently by another parser: nothing
      // more is read from this connection.
      http_request bad;
      bad.keep_alive = false;
      refuse(c, bad, 400, "Bad Request", "malformed request");
      flush(s, c);
      return;
    }
    if (c.peer_done) r.keep_alive = false;
    if (handle(s, c, r)) {
      if (flush(s, c)) feed_stream(s, c);
      return;
    }
    // Written whole, it waits again and the loop takes a request sent behind
    // this one; written in part, it is answering until the rest goes.
    if (!flush(s, c)) return;
  }
}

void on_readable(server& s, connection& c) {
  char chunk[16 * 1024];
  const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    // The peer closed (or reset): a stream, or a connection with nothing
    // under way, is let go at once.
    c.peer_done = true;
    if (c.at == phase::stream || c.in.empty()) {
      close_connection(s, c);
      return;
    }
  } else if (c.at == phase::stream) {
    return;  // a page has nothing to say on its stream
  } else {
    c.in.append(chunk, static_cast<size_t>(n));
  }
  process_input(s, c);
}

// Gives a stream whose writes are done the events since its last one.
void feed_stream(server& s, connection& c) {
  if (c.at != phase::stream || !c.out.empty()) return;
  state_events events;
  if (!state_wait(c.stream_seq, 0, &events)) {
    close_connection(s, c);
    return;
  }
  if (events.texts.empty()) return;
  for (const std::string& text : events.texts) c.out += "data: " + text + "\n\n";
  c.stream_seq = events.last_seq;
  flush(s, c);
}

void for_each_stream(server& s, void (*fn)(server&, connection&)) {
  for (auto it = s.connections.begin(); it != s.connections.end();) {
    connection& c = *it++;  // fn may close it
    if (c.at == phase::stream) fn(s, c);
  }
}

void ping(server& s, connection& c) {
  if (!c.out.empty()) return;
  c.out = ": still here\n\n";
  flush(s, c);
}

// A newcomer with every request slot taken: the connection that has waited
// longest without a whole request makes room. Never an answer under way or a
// stream.
bool make_room(server& s) {
  if (s.queue.empty()) return false;
  close_connection(s, *s.queue.front());
  return true;
}

void accept_all(server& s) {
  for (;;) {
    fd_handle fd(::accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && make_room(s)) continue;
      if ((errno == EMFILE || errno == ENFILE) && s.spare) {
        // Nothing to give up: the spare file makes room to take the
        // connection off the queue and close it, or the listener would stay
        // ready and the loop would spin.
        s.spare.reset();
        fd_handle refused(::accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        refused.reset();
        s.spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        continue;
      }
      return;  // EAGAIN: taken them all
    }
    if (s.requests >= s.request_slots && !make_room(s)) continue;  // every slot is answering: closed
    connection& c = s.connections.emplace_back();
    c.self = std::prev(s.connections.end());
    c.fd = std::move(fd);
    c.timer = s.timers.end();
    c.queued = s.queue.end();
    ++s.requests;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &c;
    if (epoll_ctl(s.epoll.get(), EPOLL_CTL_ADD, c.fd.get(), &ev) != 0) {
      close_connection(s, c);
      continue;
    }
    c.interest = ev.events;
    start_waiting(s, c);
  }
}

void on_event(server& s, connection& c, uint32_t events) {
  if (c.dead) return;  // closed earlier in this round
  if ((events & EPOLLERR) != 0) return close_connection(s, c);
  if ((events & EPOLLOUT) != 0 && !c.out.empty()) {
    if (!flush(s, c)) return;
    if (c.at == phase::stream) return feed_stream(s, c);
    return process_input(s, c);
  }
  if (c.at == phase::answering) {
    if ((events & EPOLLHUP) != 0) close_connection(s, c);
    return;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) != 0) on_readable(s, c);
}

void expire(server& s, int64_t now) {
  while (!s.timers.empty() && s.timers.begin()->first <= now) close_connection(s, *s.timers.begin()->second);
  if (now >= s.next_ping_ms) {
    s.next_ping_ms = now + c_stream_ping_ms;
    for_each_stream(s, ping);
  }
}

void loop() {
  server& s = g();
  epoll_event events[256];
  while (!s.stopping) {
    const int64_t now = now_ms();
    int64_t next = s.next_ping_ms;
    if (!s.timers.empty()) next = std::min(next, s.timers.begin()->first);
    const int n = epoll_wait(s.epoll.get(), events, 256, static_cast<int>(std::clamp<int64_t>(next - now, 0, 60'000)));
    for (int i = 0; i < n && !s.stopping; ++i) {
      void* tag = events[i].data.ptr;
      try {
        if (tag == &s_listener_tag) {
          accept_all(s);
        } else if (tag == &s_wake_tag) {
          uint64_t count = 0;
          (void)::read(s.wake.get(), &count, sizeof count);
          for_each_stream(s, feed_stream);
        } else {
          on_event(s, *static_cast<connection*>(tag), events[i].events);
        }
      } catch (...) {
        // Out of memory for one connection's request: the state of that
        // connection is unknown, so it ends; the server goes on.
        if (tag != &s_listener_tag && tag != &s_wake_tag) close_connection(s, *static_cast<connection*>(tag));
      }
    }
    expire(s, now_ms());
    s.closed.clear();
  }
}

}  // namespace

http_parse http_request_parse(std::string& buffer, http_request* r) {
  const size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return buffer.size() > c_max_head ? http_parse::too_large : http_parse::more;
  if (end > c_max_head) return http_parse::too_large;
  const std::string head = buffer.substr(0, end);
  *r = http_request{};
  size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const size_t sp1 = first.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || first.find(' ', sp2 + 1) != std::string::npos) return http_parse::malformed;
  r->method = first.substr(0, sp1);
  r->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = first.substr(sp2 + 1);
  if (!token(r->method) || r->target.empty() || !field_value(r->target) || r->target.find('\t') != std::string::npos ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return http_parse::malformed;
  }
  r->keep_alive = version == "HTTP/1.1";
  bool have_length = false, have_host = false, have_origin = false, have_type = false;
  size_t length = 0;
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    // "name: value", the name a token right before the colon: a line that
    // starts with white space (folded), has none, or a space before the
    // colon is read differently by different parsers.
    const size_t colon = line.find(':');
    if (colon == std::string::npos || !token(line.substr(0, colon))) return http_parse::malformed;
    const std::string name = lower(line.substr(0, colon));
    const std::string value = trim(line.substr(colon + 1));
    if (!field_value(value)) return http_parse::malformed;
    // One of each, or two readers may take different ones.
    const auto once = [](bool& seen) { return !std::exchange(seen, true); };
    if (name == "host") {
      if (!once(have_host)) return http_parse::malformed;
      r->host = value;
    } else if (name == "origin") {
      if (!once(have_origin)) return http_parse::malformed;
      r->origin = value;
    } else if (name == "content-type") {
      if (!once(have_type)) return http_parse::malformed;
      r->content_type = lower(value);
    } else if (name == "cookie") {
      // Browsers send one; a client that splits them means them all.
      r->cookies += (r->cookies.empty() ? "" : "; ") + value;
    } else if (name == "connection") {
      // A list: close wins over keep-alive.
      const std::string v = "," + lower(value) + ",";
      std::string list;
      for (char ch : v) {
        if (ch != ' ' && ch != '\t') list += ch;
      }
      if (list.find(",close,") != std::string::npos) {
        r->keep_alive = false;
      } else if (list.find(",keep-alive,") != std::string::npos) {
        r->keep_alive = true;
      }
    } else if (name == "transfer-encoding") {
      return http_parse::malformed;  // the page never streams a body
    } else if (name == "content-length") {
      if (!once(have_length) || value.empty() || value.size() > 9 ||
          value.find_first_not_of("0123456789") != std::string::npos) {
        return http_parse::malformed;
      }
      length = std::stoul(value);
    }
  }
  if (length > c_max_body) return http_parse::too_large;
  if (buffer.size() < end + 4 + length) return http_parse::more;
  r->body = buffer.substr(end + 4, length);
  buffer.erase(0, end + 4 + length);
  return http_parse::done;
}

int http_start(int port, std::string* why, http_limits limits) {
  server& s = g();
  s.stopping = false;
  if (!access_new_key(why)) return -1;
  s.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int one = 1;
  setsockopt(s.listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  // The backlog takes a burst of connections between two turns of the loop;
  // a small one would drop the page's SYN behind a flood (a second's wait).
  if (!s.listener || ::bind(s.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listener.get(), c_listen_backlog) != 0 ||
      ::getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *why = std::string("cannot listen on 127.0.0.1:") + std::to_string(port) + ": " + std::strerror(errno);
    s.listener.reset();
    return -1;
  }
  s.port = ntohs(addr.sin_port);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t room = files.rlim_cur > static_cast<rlim_t>(limits.stream_slots + c_spare_files + 8)
                          ? files.rlim_cur - limits.stream_slots - c_spare_files
                          : 8;
  s.request_slots = static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(std::max(limits.request_slots, 1)), room));
  s.stream_slots = std::max(limits.stream_slots, 0);
  s.requests = s.streams = 0;
  s.epoll.reset(epoll_create1(EPOLL_CLOEXEC));
  s.wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  s.spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &s_listener_tag;
  bool ok = s.epoll && s.wake && epoll_ctl(s.epoll.get(), EPOLL_CTL_ADD, s.listener.get(), &ev) == 0;
  ev.data.ptr = &s_wake_tag;
  ok = ok && epoll_ctl(s.epoll.get(), EPOLL_CTL_ADD, s.wake.get(), &ev) == 0;
  if (!ok) {
    *why = std::string("cannot wait on the sockets: ") + std::strerror(errno);
    s.listener.reset();
    return -1;
  }
  s.next_ping_ms = now_ms() + c_stream_ping_ms;
  state_signal_fd(s.wake.get());
  try {
    s.thread = std::thread([] {
      try {
        loop();
      } catch (...) {
        // Out of memory outside any one connection: the page goes dark,
        // the console stays up and can be restarted.
      }
    });
  } catch (const std::system_error& e) {
    state_signal_fd(-1);
    *why = std::string("cannot start the server thread: ") + e.what();
    s.listener.reset();
    return -1;
  }
  return s.port;
}

void http_stop() {
  server& s = g();
  if (!s.thread.joinable()) return;
  s.stopping = true;
  eventfd_write(s.wake.get(), 1);
  s.thread.join();
  state_signal_fd(-1);
  s.timers.clear();
  s.queue.clear();
  s.connections.clear();
  s.closed.clear();
  s.requests = s.streams = 0;
  s.listener.reset();
  s.wake.reset();
  s.epoll.reset();
  s.spare.reset();
}
