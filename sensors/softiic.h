// The software I2C master on two GPIO lines: SDA pin 0, SCL pin 1. It moves
// bits and knows nothing of devices; sensors/INA226 and sensors/ads1115
// compose the transactions. Every transaction (start to stop) is whole under
// i2c_bus_lock(), as the heartbeat thread and the angle-limit task share the bus.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

inline constexpr int c_scl_pin = 1;
inline constexpr int c_sda_pin = 0;

int softiic_init();  // always 0; leaves the bus idle (both lines high)
void i2c_delay();    // 5 microseconds, the bus's only timing element
void i2c_start();    // start, and repeated start
void i2c_stop();
void i2c_write_byte(uint8_t byte);  // then clocks the (unchecked) acknowledge
uint8_t i2c_read_byte(uint8_t ack); // ack 1: acknowledge, 0: not-acknowledge

// The bus lock, handed over in the order it was asked for (a ticket lock):
// whoever waits has at most the transaction in progress before it. A plain
// mutex let the thread that had just released it take it straight back, so
// the angle-limit task, reading back to back while a turret motor runs,
// could keep the heartbeat waiting for many converter reads in a row.
class i2c_bus_mutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;  // guarded by mutex_: drawn by the next lock()
  uint64_t serving_ = 0;      // guarded by mutex_: the ticket that holds the bus
};

// Held by each register transaction from its start to its stop. Not
// recursive: a caller that needs several transactions as one unit (a
// converter channel: Config write, wait, Conversion read) takes it once and
// uses the _locked helpers below.
i2c_bus_mutex& i2c_bus_lock();

// The two register transactions both chips speak, 16-bit values MSB first.
// The caller holds i2c_bus_lock(). address is the 7-bit device address.
void i2c_register_write_locked(uint8_t address, uint8_t reg, uint16_t value);
uint16_t i2c_register_read_locked(uint8_t address, uint8_t reg);
