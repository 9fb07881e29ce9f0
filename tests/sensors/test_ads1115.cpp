// The converter driver against the simulated ADS1115: Config words per
// channel, conversion to volts, the 10 ms wait, channels out of range, an
// absent chip, and two threads reading different inputs at once.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim_board.h"
#include "sensors/INA226.h"
#include "sensors/ads1115.h"
#include "sensors/softiic.h"
#include "tests/support/sandbox.h"
#include "tests/support/sim_chips.h"

namespace {

using lines = std::vector<std::string>;

class Ads1115 : public ::testing::Test {
 protected:
  void SetUp() override {
    cartest::board_with_default_chips();
  }
  void sensors(const std::string& text) { cartest::use_sensors(box_, text); }
  cartest::sandbox box_;
};

float volts(int raw) { return static_cast<float>(raw) * 6.144f / 32768.0f; }

}  // namespace

TEST_F(Ads1115, EachChannelConvertsItsOwnInput) {
  sensors("ain0=1.5\nain1=3.072\nain2=6.144\nain3=-7\n");
  struct row {
    int channel;
    const char* config;
    const char* conversion;
    float expected;
  };
  const row rows[] = {
      {0, "i2c 48 w 01 c1 83", "i2c 48 r 00 1f 40", volts(8000)},
      {1, "i2c 48 w 01 d1 83", "i2c 48 r 00 40 00", 3.072f},
      {2, "i2c 48 w 01 e1 83", "i2c 48 r 00 7f ff", volts(32767)},  // held at full scale
      {3, "i2c 48 w 01 f1 83", "i2c 48 r 00 80 00", -6.144f},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.channel);
    sim::record(true);
    EXPECT_FLOAT_EQ(ads1115_read_channel(r.channel), r.expected);
    EXPECT_EQ(sim::recorded(), (lines{r.config, r.conversion}));
  }
}

TEST_F(Ads1115, ConversionIsReadTenMillisecondsAfterTheConfigWrite) {
  sensors("ain1=3.072\n");
  const std::string trace = box_.path("trace");
  sim::trace_to(trace.c_str());
  EXPECT_FLOAT_EQ(ads1115_read_channel(1), 3.072f);
  sim::trace_to(nullptr);
  const auto got = cartest::read_lines(trace);
  ASSERT_EQ(got.size(), 2u);
  long long written = 0, read = 0;
  std::string rest;
  std::istringstream(got[0]) >> written;
  std::istringstream(got[1]) >> read;
  EXPECT_NE(got[0].find(" i2c 48 w 01 d1 83"), std::string::npos);
  EXPECT_NE(got[1].find(" i2c 48 r 00 40 00"), std::string::npos);
  EXPECT_GE(read - written, 10000000LL);
}

TEST_F(Ads1115, ChannelOutOfRangeTouchesNoPin) {
  for (int channel : {-1, 4, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(channel);
    sim::record(true);
    sim::i2c::observe(true);
    EXPECT_EQ(ads1115_read_channel(channel), -1.0f);
    EXPECT_EQ(sim::i2c::observed(), "");
    EXPECT_TRUE(sim::recorded().empty());
    EXPECT_EQ(sim::pin_level(sim::scl_pin), 1);
    EXPECT_EQ(sim::pin_level(sim::sda_pin), 1);
  }
}

TEST_F(Ads1115, AbsentConverterReadsMinusOneStep) {
  sensors("ads1115=0\nain0=2\n");
  sim::record(true);
  EXPECT_FLOAT_EQ(ads1115_read_channel(0), -0.0001875f);
  EXPECT_EQ(sim::recorded(), (lines{"i2c 48 w 01 c1 83", "i2c 48 r 00 ff ff"}));
}

// The heartbeat (inputs 0 and 1, and the power monitor) and the angle-limit
// task (input 2) at once: every conversion must be of the input its own
// Config write selected.
TEST_F(Ads1115, ConcurrentChannelReadsKeepTheirInput) {
  sensors("ain0=1\nain1=2\nain2=3\n");
  ina225_init();
  sim::record(true);
  constexpr int rounds = 12;
  int heartbeat_wrong = 0, limit_wrong = 0;
  std::thread heartbeat([&] {
    for (int i = 0; i < rounds; ++i) {
      if (ads1115_read_channel(0) != volts(5333)) ++heartbeat_wrong;
      ina226_readbusvoltage();
      if (ads1115_read_channel(1) != volts(10667)) ++heartbeat_wrong;
    }
  });
  std::thread limit([&] {
    for (int i = 0; i < 2 * rounds; ++i) {
      if (ads1115_read_channel(2) != volts(16000)) ++limit_wrong;
    }
  });
  heartbeat.join();
  limit.join();
  EXPECT_EQ(heartbeat_wrong, 0);
  EXPECT_EQ(limit_wrong, 0);
  // On the bus every converter Config write is followed by its own
  // Conversion read; the monitor's reads never split such a pair.
  const lines got = sim::recorded();
  ASSERT_EQ(got.size(), static_cast<size_t>(9 * rounds));  // 4 + 1 + 4 per heartbeat round
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].rfind("i2c 48 w 01", 0) == 0) {
      ASSERT_LT(i + 1, got.size());
      EXPECT_EQ(got[i + 1].rfind("i2c 48 r 00", 0), 0u) << i;
    }
  }
}
