// Certificates made at test time with openssl, in <sandbox root>/pki/: an
// authority, the broker's certificate for localhost and 127.0.0.1, one for
// another host name, an expired one, an unrelated authority, and client
// certificates on demand. Keys are P-256 (quick to make), mode 0600; certificates last two
// days. Each openssl call gets its arguments one by one (process_run).
//
//   cartest::pki pki(box);
//   cartest::broker b(box, cartest::tls_listener(pki.ca(), pki.broker()));
//   auto vehicle = pki.client("12020300000001");   // CN = the login
#pragma once

#include <string>

#include "tests/support/sandbox.h"

namespace cartest {

struct cert_files {
  std::string cert;  // PEM certificate
  std::string key;   // PEM key, mode 0600
};

class pki {
 public:
  explicit pki(const sandbox& box);  // throws std::runtime_error when openssl fails

  const std::string& ca() const { return ca_.cert; }              // the authority everyone trusts
  const std::string& rogue_ca() const { return rogue_.cert; }     // unrelated to anything here
  const cert_files& broker() const { return broker_; }            // DNS:localhost, IP:127.0.0.1
  const cert_files& other_host() const { return other_host_; }    // DNS:elsewhere.example only
  const cert_files& expired() const { return expired_; }          // like broker(), expired yesterday
  // A client certificate of the authority with this common name (made on each
  // call, files named after it).
  cert_files client(const std::string& common_name) const;

 private:
  cert_files make(const std::string& name, const std::string& subject, const std::string& san,
                  const cert_files* issuer, const std::string& usage) const;

  cert_files make_expired() const;

  std::string dir_;
  cert_files ca_, rogue_, broker_, other_host_, expired_;
};

}  // namespace cartest
