// ADS1115 converter in single-shot mode: every channel read starts exactly one
// conversion and fetches its result after a fixed wait.
#include "sensors/ads1115.h"

#include "platform/gpio.h"
#include "sensors/softiic.h"

namespace {

constexpr uint8_t ads1115_address = 0x48;
constexpr uint8_t reg_conversion = 0x00;
constexpr uint8_t reg_config = 0x01;

constexpr uint16_t config_start_single = 0x8000;  // OS: start one conversion
constexpr uint16_t config_single_shot = 0x0100;   // MODE
constexpr uint16_t config_128_sps = 0x0080;       // DR
constexpr uint16_t config_no_comparator = 0x0003; // COMP_QUE
// PGA stays 0: +-6.144 V full scale, so the whole battery range fits.

// Input selected against ground (MUX 100..111) for channel 0..3.
uint16_t config_word(int channel) {
  return static_cast<uint16_t>(config_start_single | ((channel + 4) << 12) | config_single_shot |
                               config_128_sps | config_no_comparator);
}

}  // namespace

void ads1115_write_register(uint8_t reg, uint16_t value) {
  std::lock_guard lock(i2c_bus_lock());
  i2c_register_write_locked(ads1115_address, reg, value);
}

int16_t ads1115_read_conversion() {
  std::lock_guard lock(i2c_bus_lock());
  return static_cast<int16_t>(i2c_register_read_locked(ads1115_address, reg_conversion));
}

float ads1115_read_channel(int channel) {
  if (channel < 0 || channel > 3) return -1.0f;
  // The bus stays ours from the Config write to the Conversion read: a Config
  // write of another thread in between (the heartbeat reads inputs 0 and 1,
  // the angle-limit task input 2) would switch the input, and this read would
  // return the other thread's voltage. Costs the other bus users up to one
  // conversion time of waiting.
  std::lock_guard lock(i2c_bus_lock());
  i2c_register_write_locked(ads1115_address, reg_config, config_word(channel));
  // Ready-bit polling would need more bus traffic; one conversion at
  // 128 samples/s takes under 8 ms.
  delay(10);
  const int16_t raw = static_cast<int16_t>(i2c_register_read_locked(ads1115_address, reg_conversion));
  return static_cast<float>(raw) * 6.144f / 32768.0f;
}
