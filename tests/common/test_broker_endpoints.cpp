// CAR_BROKER_HOST as a list of broker endpoints, and the settings of the
// reconnect pauses' randomness.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/settings.h"
#include "tests/support/sandbox.h"

namespace {

struct endpoints_row {
  const char* host;  // CAR_BROKER_HOST
  const char* port;  // CAR_BROKER_PORT
  std::vector<std::pair<std::string, int>> want;
};

const endpoints_row c_rows[] = {
    {"", "", {{"127.0.0.1", 1883}}},
    {"10.0.0.5", "1884", {{"10.0.0.5", 1884}}},
    {"broker.example", "", {{"broker.example", 1883}}},
    {"10.0.0.5:1885", "1884", {{"10.0.0.5", 1885}}},
    // The port of an entry that names none is CAR_BROKER_PORT.
    {"a:1,b,c:3", "1884", {{"a", 1}, {"b", 1884}, {"c", 3}}},
    {" a , b:2 ", "", {{"a", 1883}, {"b", 2}}},
    {"a,,b,", "", {{"a", 1883}, {"b", 1883}}},
    // An unusable port means the default one, as for CAR_BROKER_PORT.
    {"a:0,b:70000,c:x1,d:", "1884", {{"a", 1884}, {"b", 1884}, {"c", 1884}, {"d", 1884}}},
    // Several colons: an IPv6 address, on the default port.
    {"::1,127.0.0.1:2", "", {{"::1", 1883}, {"127.0.0.1", 2}}},
    // Nothing usable: the default broker.
    {" , :5", "", {{"127.0.0.1", 1883}}},
};

}  // namespace

TEST(BrokerEndpoints, ListIsReadInOrderWithTheDefaultPortWhereNoneIsNamed) {
  cartest::sandbox box;
  for (const auto& r : c_rows) {
    setenv("CAR_BROKER_HOST", r.host, 1);
    setenv("CAR_BROKER_PORT", r.port, 1);
    car_settings_reload();
    std::vector<std::pair<std::string, int>> got;
    for (const auto& e : car_settings_get().broker_endpoints) got.emplace_back(e.host, e.port);
    EXPECT_EQ(got, r.want) << '"' << r.host << "\" port \"" << r.port << '"';
  }
}

TEST(BrokerEndpoints, BackoffSeedIsTakenOnlyWhenItIsANumberAndJitterIsOffOnlyForZero) {
  cartest::sandbox box;
  struct row {
    const char* seed;
    const char* jitter;
    std::optional<uint64_t> want_seed;
    bool want_jitter;
  };
  for (const row r : {row{"", "", std::nullopt, true}, row{"42", "1", 42u, true},
                      row{"18446744073709551615", "0", 18446744073709551615u, false},
                      row{"18446744073709551616", "", std::nullopt, true}, row{"-1", "off", std::nullopt, true},
                      row{"7x", "", std::nullopt, true}}) {
    setenv("CAR_BACKOFF_SEED", r.seed, 1);
    setenv("CAR_BACKOFF_JITTER", r.jitter, 1);
    car_settings_reload();
    EXPECT_EQ(car_settings_get().backoff_seed, r.want_seed) << '"' << r.seed << '"';
    EXPECT_EQ(car_settings_get().backoff_jitter, r.want_jitter) << '"' << r.jitter << '"';
  }
}
