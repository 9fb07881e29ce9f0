// The console's page server: the page, its event stream and its command
// endpoint, on 127.0.0.1 only. Requests must name this server as their host
// (no other site can reach it through a name that points here), must carry
// the console's key (console_access: no other local user can use it), and
// commands must come from the page's own origin as JSON (no other site's page
// can make the browser send one).
//
// Any local program can connect, so the server is built to stay usable for
// the page while others hold connections open for nothing: one thread waits
// on every socket at once (epoll), a request must be whole within a fixed
// time of its first byte however slowly it trickles in, a connection with no
// request under way is closed soon, a peer that closes is let go at once, and
// event streams have slots of their own, apart from ordinary requests.
#pragma once

#include <string>

// One request as the server reads it.
struct http_request {
  std::string method;
  std::string target;
  std::string host;
  std::string origin;
  std::string content_type;  // in lower case
  std::string cookies;       // every Cookie header's value, joined by "; "
  std::string body;
  bool keep_alive = true;
};

// done: *r filled and the request taken off the buffer; more: wait for more
// bytes; malformed: framing that another reader could take differently
// (repeated or conflicting Content-Length, any Transfer-Encoding, repeated
// Host, Origin or Content-Type, a line that is not "name: value", a bare CR or
// LF, a control character, an unknown version), answered with 400 and the
// connection closed; too_large: headers over 8 KiB or a body over 16 KiB,
// dropped without an answer.
enum class http_parse { more, done, malformed, too_large };

// Takes the first whole request off the front of what a connection has sent
// so far.
http_parse http_request_parse(std::string& buffer, http_request* r);

// A request, headers and body, must be whole this long after its first byte
// (ms), whether or not bytes keep coming.
constexpr int c_http_head_ms = 10'000;
// A connection with no request under way (just accepted, or kept alive after
// an answer) is closed after this (ms).
constexpr int c_http_idle_ms = 5'000;

struct http_limits {
  // Connections waiting for, reading or being answered a request. When all
  // are taken, the one that has waited longest without a whole request is
  // closed for the newcomer. Held below the process's open-file limit.
  int request_slots;
  // Event streams; one more is refused with 503 while all are taken, so a
  // page's open stream is never pushed out by others.
  int stream_slots;
};
constexpr http_limits c_http_limits{4096, 16};

// Listens on 127.0.0.1:port (0: a free port) and serves in a thread of its
// own, behind a key made anew (access_key()). Returns the port, or -1 with
// the reason.
int http_start(int port, std::string* why, http_limits limits = c_http_limits);

// Stops listening, ends every connection and joins the thread.
void http_stop();
