#include "tests/support/pki.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "common/process_run.h"

namespace cartest {

namespace {

void run_openssl(const std::vector<std::string>& argv, const std::string& what) {
  const child_result r = process_run(argv, child_output::capture_merged);
  if (!r.exited_ok()) throw std::runtime_error("openssl failed for " + what + ": " + r.output);
}

}  // namespace

pki::pki(const sandbox& box) : dir_(box.path("pki")) {
  std::filesystem::create_directories(dir_);
  ca_ = make("ca", "/CN=car test authority", "", nullptr, "");
  rogue_ = make("rogue-ca", "/CN=unrelated authority", "", nullptr, "");
  broker_ = make("broker", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", &ca_, "serverAuth");
  other_host_ = make("other-host", "/CN=elsewhere.example", "DNS:elsewhere.example", &ca_, "serverAuth");
  expired_ = make_expired();
}

cert_files pki::client(const std::string& common_name) const {
  return make("client-" + common_name, "/CN=" + common_name, "", &ca_, "clientAuth");
}

// The commands of the certificate recipe (docs/security.md): an authority is
// self-signed (openssl's CA:TRUE defaults); every other certificate is
// issued by it and says CA:FALSE, so that its holder cannot issue any.
cert_files pki::make(const std::string& name, const std::string& subject, const std::string& san,
                     const cert_files* issuer, const std::string& usage) const {
  cert_files f{dir_ + "/" + name + ".crt", dir_ + "/" + name + ".key"};
  std::vector<std::string> argv = {"openssl", "req",  "-x509",   "-new",    "-newkey", "ec",     "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-noenc", "-keyout", f.key, "-out", f.cert,
                                   "-subj", subject, "-days", "2"};
  if (issuer != nullptr) {
    for (const std::string& a : {std::string("-addext"), std::string("basicConstraints=critical,CA:FALSE"),
                                 std::string("-addext"), "extendedKeyUsage=" + usage, std::string("-CA"),
                                 issuer->cert, std::string("-CAkey"), issuer->key})
      argv.push_back(a);
  }
  if (!san.empty()) {
    argv.push_back("-addext");
    argv.push_back("subjectAltName=" + san);
  }
  run_openssl(argv, name);
  ::chmod(f.key.c_str(), 0600);
  return f;
}

// openssl req cannot date a certificate in the past; x509 signs a request
// with a negative validity: from now until a day ago.
cert_files pki::make_expired() const {
  cert_files f{dir_ + "/expired.crt", dir_ + "/expired.key"};
  const std::string csr = dir_ + "/expired.csr";
  run_openssl({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc",
               "-keyout", f.key, "-out", csr, "-subj", "/CN=localhost", "-addext",
               "subjectAltName=DNS:localhost,IP:127.0.0.1"},
              "expired");
  run_openssl({"openssl", "x509", "-req", "-in", csr, "-CA", ca_.cert, "-CAkey", ca_.key, "-copy_extensions", "copy",
               "-days", "-1", "-out", f.cert},
              "expired");
  return f;
}

}  // namespace cartest
