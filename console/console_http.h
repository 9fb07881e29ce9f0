// The console's page server: the page, its event stream and its command
// endpoint, on 127.0.0.1 only. Requests must name this server as their host
// (no other site can reach it through a name that points here), and commands
// must come from the page's own origin as JSON (no other site's page can make
// the browser send one).
#pragma once

#include <string>

// One request as the server reads it.
struct http_request {
  std::string method;
  std::string target;
  std::string host;
  std::string origin;
  std::string content_type;  // in lower case
  std::string body;
  bool keep_alive = true;
};

enum class http_parse { more, done, bad };

// Takes the first whole request off the front of what a connection has sent
// so far: done (and *r filled), more (wait for more bytes), or bad (too
// large, malformed, or a streamed body: the connection is dropped).
http_parse http_request_parse(std::string& buffer, http_request* r);

// Listens on 127.0.0.1:port (0: a free port) and serves in threads of its
// own. Returns the port, or -1 with the reason.
int http_start(int port, std::string* why);

// Stops listening, ends every connection and joins their threads.
void http_stop();
