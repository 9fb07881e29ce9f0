// The console's page server: the page, its event stream and its command
// endpoint, on 127.0.0.1 only. Requests must name this server as their host
// (no other site can reach it through a name that points here), and commands
// must come from the page's own origin as JSON (no other site's page can make
// the browser send one).
#pragma once

#include <string>

// Listens on 127.0.0.1:port (0: a free port) and serves in threads of its
// own. Returns the port, or -1 with the reason.
int http_start(int port, std::string* why);

// Stops listening, ends every connection and joins their threads.
void http_stop();
