// A TLS front for a plain loopback server (the HTTP server of http_server.h):
// socat terminates TLS on 127.0.0.1 and a free port with the given
// certificate and passes each connection on to the plain port. Stopped by its
// destructor, with the connections it still serves.
//
//   cartest::http_server plain;
//   cartest::tls_front https(box, pki.broker(), plain.port());
//   setenv("CAR_SETTINGS_URL", https.url("localhost", "/api/v1/device/config").c_str(), 1);
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/pki.h"
#include "tests/support/sandbox.h"

namespace cartest {

class tls_front {
 public:
  // Throws std::runtime_error when socat does not come up.
  tls_front(const sandbox& box, const cert_files& cert, int plain_port);
  ~tls_front();
  tls_front(const tls_front&) = delete;
  tls_front& operator=(const tls_front&) = delete;

  int port() const { return port_; }
  // "https://<host>:<port>" + path; host names the server as a client asks
  // for it ("localhost", "127.0.0.1"), which the certificate must match.
  std::string url(const std::string& host, const std::string& path) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace cartest
