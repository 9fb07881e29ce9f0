// Bit-banged I2C master. Both lines are driven to both levels while they are
// outputs (no open-drain emulation); SDA is released only for the acknowledge
// clock of a write and the data bits of a read. The acknowledge is never
// checked: the chips on this bus have no failure the master could act on, and
// an absent chip simply reads as 0xFF.
#include "sensors/softiic.h"

#include "platform/gpio.h"

int softiic_init() {
  pinMode(c_sda_pin, OUTPUT);
  pinMode(c_scl_pin, OUTPUT);
  digitalWrite(c_sda_pin, HIGH);
  digitalWrite(c_scl_pin, HIGH);
  return 0;
}

void i2c_delay() { delayMicroseconds(5); }

// Raising both lines first makes the same sequence a repeated start when SCL
// is low on entry.
void i2c_start() {
  pinMode(c_sda_pin, OUTPUT);
  digitalWrite(c_sda_pin, HIGH);
  digitalWrite(c_scl_pin, HIGH);
  i2c_delay();
  digitalWrite(c_sda_pin, LOW);
  i2c_delay();
  digitalWrite(c_scl_pin, LOW);
  i2c_delay();
}

void i2c_stop() {
  pinMode(c_sda_pin, OUTPUT);
  digitalWrite(c_sda_pin, LOW);
  digitalWrite(c_scl_pin, LOW);
  i2c_delay();
  digitalWrite(c_scl_pin, HIGH);
  i2c_delay();
  digitalWrite(c_sda_pin, HIGH);
  i2c_delay();
}

void i2c_write_byte(uint8_t byte) {
  pinMode(c_sda_pin, OUTPUT);
  for (int bit = 7; bit >= 0; --bit) {
    digitalWrite(c_sda_pin, (byte >> bit) & 1);
    i2c_delay();
    digitalWrite(c_scl_pin, HIGH);
    i2c_delay();
    digitalWrite(c_scl_pin, LOW);
    i2c_delay();
  }
  pinMode(c_sda_pin, INPUT);
  i2c_delay();
  digitalWrite(c_scl_pin, HIGH);
  i2c_delay();
  (void)digitalRead(c_sda_pin);  // the acknowledge, deliberately not evaluated
  digitalWrite(c_scl_pin, LOW);
  pinMode(c_sda_pin, OUTPUT);
  i2c_delay();
}

uint8_t i2c_read_byte(uint8_t ack) {
  pinMode(c_sda_pin, INPUT);
  uint8_t result = 0;
  for (int bit = 7; bit >= 0; --bit) {
    digitalWrite(c_scl_pin, HIGH);
    i2c_delay();
    if (digitalRead(c_sda_pin) != 0) result |= static_cast<uint8_t>(1u << bit);
    digitalWrite(c_scl_pin, LOW);
    i2c_delay();
  }
  pinMode(c_sda_pin, OUTPUT);
  digitalWrite(c_sda_pin, (ack & 1) != 0 ? LOW : HIGH);
  i2c_delay();
  digitalWrite(c_scl_pin, HIGH);
  i2c_delay();
  digitalWrite(c_scl_pin, LOW);
  i2c_delay();
  pinMode(c_sda_pin, INPUT);
  return result;
}

void i2c_bus_mutex::lock() {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void i2c_bus_mutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  // All waiters look and only the next ticket goes on; after start-up only
  // two threads use the bus (the heartbeat, the limit task), so waking all
  // costs nothing.
  turn_.notify_all();
}

i2c_bus_mutex& i2c_bus_lock() {
  // Never destroyed: a service thread may still wait for the bus while the
  // process exits, and destroying a condition variable with a waiter blocks
  // the exit.
  static i2c_bus_mutex& bus = *new i2c_bus_mutex;
  return bus;
}

void i2c_register_write_locked(uint8_t address, uint8_t reg, uint16_t value) {
  i2c_start();
  i2c_write_byte(static_cast<uint8_t>(address << 1));
  i2c_write_byte(reg);
  i2c_write_byte(static_cast<uint8_t>(value >> 8));
  i2c_write_byte(static_cast<uint8_t>(value & 0xFF));
  i2c_stop();
}

uint16_t i2c_register_read_locked(uint8_t address, uint8_t reg) {
  i2c_start();
  i2c_write_byte(static_cast<uint8_t>(address << 1));
  i2c_write_byte(reg);
  i2c_start();
  i2c_write_byte(static_cast<uint8_t>((address << 1) | 1));
  const uint8_t hi = i2c_read_byte(1);
  const uint8_t lo = i2c_read_byte(0);
  i2c_stop();
  return static_cast<uint16_t>((hi << 8) | lo);
}
