// The settings fetch over https:// against a real TLS server (socat in front
// of the loopback HTTP server) with certificates made for the test: applied
// when the server's certificate verifies for the host asked, a failed request
// with the defaults kept when it does not.
#include <gtest/gtest.h>

#include <string>

#include "common/settings.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "services/http_request.h"
#include "tests/support/http_server.h"
#include "tests/support/pki.h"
#include "tests/support/sandbox.h"
#include "tests/support/tls_front.h"

namespace {

constexpr const char* c_path = "/api/v1/device/config";
constexpr const char* c_response =
    R"({"data":{"enable_buzzer":true,"warn_voltage":11.1,"err_voltage":10.2,"shot_speed":0.8},)"
    R"("errCode":0,"errMsg":"ok"})";

struct https_row {
  const char* what;
  const char* host;         // in the URL
  enum { own, other_host, expired } shown;  // the server's certificate: its own, another host's, expired
  enum { ca, rogue_ca, system } trust;  // CAR_SETTINGS_CAFILE: ours, an unrelated one, unset
  bool applied;
};

const https_row c_rows[] = {
    {"our authority, by name", "localhost", https_row::own, https_row::ca, true},
    {"our authority, by address", "127.0.0.1", https_row::own, https_row::ca, true},
    {"an unrelated authority", "localhost", https_row::own, https_row::rogue_ca, false},
    {"the system's authorities, which do not know ours", "localhost", https_row::own, https_row::system, false},
    {"a certificate for another host name", "localhost", https_row::other_host, https_row::ca, false},
    {"a certificate for another host name, by address", "127.0.0.1", https_row::other_host, https_row::ca, false},
    {"an expired certificate", "localhost", https_row::expired, https_row::ca, false},
};

class HttpsSettings : public testing::TestWithParam<https_row> {};

}  // namespace

TEST_P(HttpsSettings, AppliedOnlyFromAServerWhoseCertificateVerifies) {
  const https_row& row = GetParam();
  cartest::sandbox box;
  ASSERT_EQ(mylog_init(), 0);
  device_topics_set("12010100000007");
  cartest::pki pki(box);
  cartest::http_server plain;
  plain.reply({200, c_response, {}});
  const cartest::cert_files& shown = row.shown == https_row::other_host ? pki.other_host()
                                    : row.shown == https_row::expired  ? pki.expired()
                                                                       : pki.broker();
  cartest::tls_front https(box, shown, plain.port());
  setenv("CAR_SETTINGS_URL", https.url(row.host, c_path).c_str(), 1);
  if (row.trust == https_row::system)
    unsetenv("CAR_SETTINGS_CAFILE");
  else
    setenv("CAR_SETTINGS_CAFILE", (row.trust == https_row::ca ? pki.ca() : pki.rogue_ca()).c_str(), 1);
  car_settings_reload();

  testing::internal::CaptureStderr();
  EXPECT_EQ(request_date(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  my_log_close();

  if (row.applied) {
    EXPECT_EQ(err, "");
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(plain.requests()[0].body, R"({"device_id":"12010100000007"})");
    EXPECT_TRUE(server_settings().enable_buzzer);
    EXPECT_DOUBLE_EQ(server_settings().warn_voltage, 11.1);
    EXPECT_DOUBLE_EQ(server_settings().err_voltage, 10.2);
    EXPECT_DOUBLE_EQ(server_settings().shot_speed, 0.8);
  } else {
    // Refused during the handshake: nothing was sent, nothing taken.
    EXPECT_EQ(err.rfind("curl_easy_perform() failed: ", 0), 0u) << err;
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_FALSE(server_settings().enable_buzzer);
    EXPECT_DOUBLE_EQ(server_settings().warn_voltage, 10.7);
    EXPECT_DOUBLE_EQ(server_settings().err_voltage, 9.7);
    EXPECT_DOUBLE_EQ(server_settings().shot_speed, 0.5);
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, HttpsSettings, testing::ValuesIn(c_rows));

// An authorities file past the size of a TLS file is not handed to OpenSSL:
// the request fails before it is made, as one that does not verify does, and
// the log says why.
TEST(HttpsSettingsFiles, AnOversizedAuthoritiesFileFailsTheRequestWithItsSize) {
  cartest::sandbox box;
  ASSERT_EQ(mylog_init(), 0);
  device_topics_set("12010100000007");
  cartest::pki pki(box);
  cartest::http_server plain;
  plain.reply({200, c_response, {}});
  cartest::tls_front https(box, pki.broker(), plain.port());
  // Valid PEM, the real authority many times over.
  const std::string one = cartest::sandbox::read_file(pki.ca());
  std::string many;
  while (many.size() <= (1u << 20)) many += one;
  const std::string cafile = box.path("oversized.crt");
  cartest::sandbox::write_file(cafile, many);
  setenv("CAR_SETTINGS_URL", https.url("localhost", c_path).c_str(), 1);
  setenv("CAR_SETTINGS_CAFILE", cafile.c_str(), 1);
  car_settings_reload();

  testing::internal::CaptureStderr();
  EXPECT_EQ(request_date(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  my_log_close();
  EXPECT_NE(err.find("settings TLS: CAR_SETTINGS_CAFILE " + cafile + " has " + std::to_string(many.size()) +
                     " bytes, more than the 1048576 a TLS file may have"),
            std::string::npos)
      << err;
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_FALSE(server_settings().enable_buzzer);
  EXPECT_DOUBLE_EQ(server_settings().warn_voltage, 10.7);
  const std::string log = cartest::sandbox::read_file(box.home_path("log/log.log"));
  EXPECT_NE(log.find("设置请求失败：CAR_SETTINGS_CAFILE"), std::string::npos);
}
