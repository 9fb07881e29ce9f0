// The bit-banged master against the simulated chips: what the chips see on
// SDA at each SCL rising edge, the acknowledge clocks, the repeated start, an
// empty bus, and the bus lock's hand-over in turn.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpio.h"
#include "platform/sim/sim_board.h"
#include "sensors/softiic.h"
#include "tests/support/sandbox.h"

namespace {

class SoftIic : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("CAR_SIM_SENSORS");
    sim::reset();
    softiic_init();
  }
  cartest::sandbox box_;
};

void expect_bus_idle() {
  EXPECT_EQ(sim::pin_mode(sim::scl_pin), OUTPUT);
  EXPECT_EQ(sim::pin_level(sim::scl_pin), 1);
  EXPECT_EQ(sim::pin_mode(sim::sda_pin), OUTPUT);
  EXPECT_EQ(sim::pin_level(sim::sda_pin), 1);
}

// The CPUs this process may run on.
std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  }
  return out;
}

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

}  // namespace

TEST_F(SoftIic, InitLeavesTheBusIdle) { expect_bus_idle(); }

// Each written bit is on SDA (driven) at its rising edge, MSB first; the ninth
// clock finds SDA released, pulled low only by a chip that answers. The stop
// then clocks once with SDA driven low and raises SDA while SCL is high.
TEST_F(SoftIic, WrittenByteIsSampledMsbFirstThenTheLineIsReleased) {
  struct row {
    uint8_t byte;
    const char* seen;
  };
  const row rows[] = {
      {0xA5, "S10100101H0P"},  // 0x52: nobody there, the line rests high
      {0x80, "S10000000L0P"},  // 0x40 write: the power monitor acknowledges
      {0x90, "S10010000L0P"},  // 0x48 write: the converter acknowledges
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.byte);
    sim::i2c::observe(true);
    i2c_start();
    i2c_write_byte(r.byte);
    EXPECT_EQ(sim::pin_mode(sim::sda_pin), OUTPUT);
    EXPECT_EQ(sim::pin_level(sim::scl_pin), 0);
    i2c_stop();
    EXPECT_EQ(sim::i2c::observed(), r.seen);
    expect_bus_idle();
  }
}

// A whole register read of the converter's Config register (power-on 0x8583):
// the repeated start after an acknowledge clock, the chip's bits on the
// released line, the master's ACK (driven 0) after the first byte and NACK
// (driven 1) after the last.
TEST_F(SoftIic, RegisterReadAcknowledgesAllButTheLastByte) {
  sim::record(true);
  sim::i2c::observe(true);
  uint8_t hi = 0, lo = 0;
  {
    std::lock_guard lock(i2c_bus_lock());
    i2c_start();
    i2c_write_byte(0x90);
    i2c_write_byte(0x01);
    i2c_start();
    i2c_write_byte(0x91);
    hi = i2c_read_byte(1);
    lo = i2c_read_byte(0);
    EXPECT_EQ(sim::pin_mode(sim::sda_pin), INPUT);
    i2c_stop();
  }
  EXPECT_EQ(hi, 0x85);
  EXPECT_EQ(lo, 0x83);
  EXPECT_EQ(sim::i2c::observed(),
            "S10010000L"  // address 0x48, write
            "00000001L"   // pointer 1
            "1S"          // SDA raised before SCL, then falls while SCL is high
            "10010001L"   // address 0x48, read
            "HLLLLHLH0"   // 0x85, acknowledged
            "HLLLLLHH1"   // 0x83, not acknowledged
            "0P");
  EXPECT_EQ(sim::recorded(), std::vector<std::string>{"i2c 48 r 01 85 83"});
  expect_bus_idle();
}

TEST_F(SoftIic, RepeatedStartRaisesSdaThenSclThenPullsSdaLow) {
  i2c_start();
  i2c_write_byte(0x80);
  // After the acknowledge clock: SCL low, SDA an output.
  ASSERT_EQ(sim::pin_level(sim::scl_pin), 0);
  ASSERT_EQ(sim::pin_mode(sim::sda_pin), OUTPUT);
  sim::i2c::observe(true);
  i2c_start();
  // SDA high at SCL's rising edge; had SCL risen first, the rise of SDA
  // would have been a stop ("0P").
  EXPECT_EQ(sim::i2c::observed(), "1S");
  EXPECT_EQ(sim::pin_level(sim::scl_pin), 0);
  EXPECT_EQ(sim::pin_mode(sim::sda_pin), OUTPUT);
  EXPECT_EQ(sim::pin_level(sim::sda_pin), 0);
  i2c_stop();
}

TEST_F(SoftIic, EmptyBusReadsAllOnes) {
  sim::i2c::observe(true);
  i2c_start();
  i2c_write_byte(0xA5);  // read address of 0x52, where no chip sits
  EXPECT_EQ(i2c_read_byte(1), 0xFF);
  EXPECT_EQ(i2c_read_byte(0), 0xFF);
  i2c_stop();
  EXPECT_EQ(sim::i2c::observed(), "S10100101HHHHHHHHH0HHHHHHHH10P");
  expect_bus_idle();
}

// 128 waits of 5 us each bound a register read from below; the mean is
// printed for the record, not asserted.
TEST_F(SoftIic, RegisterReadTakesAtLeast128Waits) {
  constexpr int reads = 200;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reads; ++i) {
    std::lock_guard lock(i2c_bus_lock());
    i2c_register_read_locked(0x40, 0x02);
  }
  const std::chrono::duration<double, std::milli> total = std::chrono::steady_clock::now() - t0;
  const double mean_ms = total.count() / reads;
  std::printf("one register read: %.3f ms\n", mean_ms);
  EXPECT_GE(mean_ms, 0.64);
}

// The bus goes to its users in the order they asked for it. One thread holds
// it back to back, as the angle-limit task does while a turret motor runs,
// asking again the moment it lets go; another asking meanwhile (the
// heartbeat) waits for at most the transaction in progress. On two CPUs of
// their own, a plain mutex went straight back to the thread that had just
// released it, in about every second ask. A few asks may count more: the
// test reads the count just before it asks, and a preemption between the
// two lets the other thread run on unopposed.
TEST_F(SoftIic, ABusUserWaitsForAtMostTheTransactionInProgress) {
  using namespace std::chrono_literals;
  std::atomic<bool> stop{false};
  std::atomic<int> transactions{0};
  // On two CPUs of their own: sharing one, the woken waiter often preempts
  // the thread that releases the bus, which hides an unfair hand-over.
  const std::vector<int> cpus = usable_cpus();
  std::thread back_to_back([&] {
    if (cpus.size() >= 2) pin_to(cpus[0]);
    while (!stop) {
      std::lock_guard lock(i2c_bus_lock());
      transactions.fetch_add(1);
      i2c_register_write_locked(0x48, 0x01, 0xE183);
      std::this_thread::sleep_for(2ms);  // standing in for the conversion wait
      i2c_register_read_locked(0x48, 0x00);
    }
  });
  if (cpus.size() >= 2) pin_to(cpus[1]);
  int waited_longer = 0;
  for (int ask = 0; ask < 100; ++ask) {
    std::this_thread::sleep_for(3ms);
    const int before = transactions.load();
    std::lock_guard lock(i2c_bus_lock());
    if (transactions.load() - before > 1) ++waited_longer;
    i2c_register_read_locked(0x40, 0x02);
  }
  stop = true;
  back_to_back.join();
  EXPECT_LE(waited_longer, 3) << "of 100 asks waited behind more than one transaction";
}
