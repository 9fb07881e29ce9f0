// The simulated INA226 (0x40) and ADS1115 (0x48) on the software I2C lines.
// They see nothing but the master's pin changes, in call order, and decode
// them as a chip's bus interface does: start and stop from SDA edges while SCL
// is high, data bits sampled on SCL rising edges, their own SDA changes made
// only while SCL is low. So a fault in the master's step order shows up here as
// a wrong or missing byte, not hidden by a shortcut.
//
// One bus monitor serves both chips: it also records what went over the bus
// (for the trace line of each transaction) whether or not a chip answered.
#include <sys/stat.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/sim_board.h"

namespace {

// ---- the sensors file ----------------------------------------------------

struct sensor_values {
  bool ina226 = true;
  double bus_voltage = 12.0;  // volts
  double current = 0.5;       // amperes through the shunt
  bool ads1115 = true;
  double ain[4] = {0, 0, 0, 0};  // volts
};

struct value_key {
  const char* key;
  double sensor_values::*number;  // nullptr for the presence flags
  bool sensor_values::*flag;
  int ain;                        // index into ain, or -1
};

constexpr value_key k_keys[] = {
    {"ina226", nullptr, &sensor_values::ina226, -1},
    {"bus_voltage", &sensor_values::bus_voltage, nullptr, -1},
    {"current", &sensor_values::current, nullptr, -1},
    {"ads1115", nullptr, &sensor_values::ads1115, -1},
    {"ain0", nullptr, nullptr, 0},
    {"ain1", nullptr, nullptr, 1},
    {"ain2", nullptr, nullptr, 2},
    {"ain3", nullptr, nullptr, 3},
};

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Unknown keys, comments and unreadable values leave the default in place.
void apply_line(sensor_values& v, const std::string& line) {
  const auto eq = line.find('=');
  if (eq == std::string::npos) return;
  const std::string key = trimmed(line.substr(0, eq));
  const std::string text = trimmed(line.substr(eq + 1));
  if (key.empty() || key[0] == '#' || text.empty()) return;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(number)) return;
  for (const value_key& k : k_keys) {
    if (key != k.key) continue;
    if (k.flag != nullptr) v.*k.flag = number != 0;
    if (k.number != nullptr) v.*k.number = number;
    if (k.ain >= 0) v.ain[k.ain] = number;
  }
}

sensor_values read_sensors_file(const std::string& path) {
  sensor_values v;
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return v;
  std::string line;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    line += buf;
    if (line.back() != '\n' && !std::feof(f)) continue;
    if (line.back() == '\n') line.pop_back();
    apply_line(v, line);
    line.clear();
  }
  std::fclose(f);
  return v;
}

struct file_stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  bool operator==(const file_stamp&) const = default;
};

long long timespec_ns(const timespec& ts) { return ts.tv_sec * 1000000000LL + ts.tv_nsec; }

bool s_sensors_known = false;  // false: read again at the next start
std::string s_sensors_path;
file_stamp s_sensors_stamp;
sensor_values s_values;

// Checked at every start condition, which costs one stat(). A file changed
// twice within one tick of the file system's clock, keeping its size, would
// look unchanged; so a file modified less than two seconds ago is read again
// each time until its time stamp has settled (git's "racy" rule).
void refresh_sensors() {
  const char* env = std::getenv("CAR_SIM_SENSORS");
  const std::string path = env != nullptr ? env : "";
  file_stamp stamp;
  struct stat st {};
  if (!path.empty() && stat(path.c_str(), &st) == 0) {
    stamp = {true, st.st_dev, st.st_ino, st.st_size, timespec_ns(st.st_mtim)};
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const bool racy = stamp.exists && stamp.mtime_ns > timespec_ns(now) - 2000000000LL;
  if (s_sensors_known && path == s_sensors_path && stamp == s_sensors_stamp && !racy) return;
  s_sensors_known = true;
  s_sensors_path = path;
  s_sensors_stamp = stamp;
  s_values = stamp.exists ? read_sensors_file(path) : sensor_values{};
}

int16_t held_to_int16(double steps) {
  const double r = std::round(steps);
  if (r >= 32767.0) return 32767;
  if (r <= -32768.0) return -32768;
  return static_cast<int16_t>(r);
}

// ---- INA226 ----------------------------------------------------------------

constexpr uint16_t ina_configuration_reset = 0x4127;

struct ina226_registers {
  uint16_t configuration = ina_configuration_reset;
  uint16_t calibration = 0;
};
ina226_registers s_ina;

// 2.5 uV steps across the 0.01 ohm shunt.
int16_t ina_shunt_register() { return held_to_int16(s_values.current * 0.01 / 2.5e-6); }

// The real chip's Bus Voltage register never goes negative; here it follows
// the sensors file over the whole signed range so tests can reach every value
// the master decodes.
int16_t ina_bus_register() { return held_to_int16(s_values.bus_voltage / 1.25e-3); }

int16_t ina_current_register() {
  // Integer division truncates toward zero, as the chip's does.
  const long long c = static_cast<long long>(ina_shunt_register()) * s_ina.calibration / 2048;
  return held_to_int16(static_cast<double>(c));
}

uint16_t ina_read(uint8_t reg) {
  switch (reg) {
    case 0x00: return s_ina.configuration;
    case 0x01: return static_cast<uint16_t>(ina_shunt_register());
    case 0x02: return static_cast<uint16_t>(ina_bus_register());
    case 0x04: return static_cast<uint16_t>(ina_current_register());
    case 0x05: return s_ina.calibration;
    case 0xFE: return 0x5449;  // manufacturer ID "TI"
    case 0xFF: return 0x2260;  // die ID
    default: return 0;
  }
}

void ina_write(uint8_t reg, uint16_t value) {
  if (reg == 0x00) {
    // RST resets every register, itself included, and reads back as 0.
    if ((value & 0x8000) != 0) {
      s_ina = ina226_registers{};
    } else {
      s_ina.configuration = value;
    }
  } else if (reg == 0x05) {
    s_ina.calibration = value & 0x7FFF;  // bit 15 is not implemented
  }
}

bool ina_present() { return s_values.ina226; }

// ---- ADS1115 ---------------------------------------------------------------

constexpr uint16_t ads_config_reset = 0x8583;

struct ads1115_registers {
  uint16_t config = ads_config_reset;
  int16_t conversion = 0;
  uint16_t lo_thresh = 0x8000;
  uint16_t hi_thresh = 0x7FFF;
};
ads1115_registers s_ads;

struct mux_row {
  int positive, negative;  // input numbers; -1 is ground
};
constexpr mux_row k_mux[8] = {{0, 1}, {0, 3}, {1, 3}, {2, 3}, {0, -1}, {1, -1}, {2, -1}, {3, -1}};
// Full-scale volts by PGA field.
constexpr double k_full_scale[8] = {6.144, 4.096, 2.048, 1.024, 0.512, 0.256, 0.256, 0.256};

int16_t ads_convert() {
  const mux_row m = k_mux[(s_ads.config >> 12) & 7];
  const double volts = s_values.ain[m.positive] - (m.negative >= 0 ? s_values.ain[m.negative] : 0.0);
  return held_to_int16(volts * 32768.0 / k_full_scale[(s_ads.config >> 9) & 7]);
}

bool ads_continuous() { return (s_ads.config & 0x0100) == 0; }

uint16_t ads_read(uint8_t reg) {
  switch (reg & 3) {
    case 0: return static_cast<uint16_t>(ads_continuous() ? ads_convert() : s_ads.conversion);
    // A conversion here completes at once, so OS always reads 1 (idle).
    case 1: return s_ads.config | 0x8000;
    case 2: return s_ads.lo_thresh;
    default: return s_ads.hi_thresh;
  }
}

void ads_write(uint8_t reg, uint16_t value) {
  switch (reg & 3) {
    case 0: break;  // Conversion is read-only
    case 1:
      s_ads.config = value & 0x7FFF;
      // A single-shot conversion samples the newly selected input now and
      // holds the result until the next one.
      if ((value & 0x8000) != 0 && !ads_continuous()) s_ads.conversion = ads_convert();
      break;
    case 2: s_ads.lo_thresh = value; break;
    default: s_ads.hi_thresh = value; break;
  }
}

bool ads_present() { return s_values.ads1115; }

// ---- the chips on the bus ----------------------------------------------------

struct chip_row {
  uint8_t address;  // 7-bit
  bool (*present)();
  uint16_t (*read)(uint8_t reg);
  void (*write)(uint8_t reg, uint16_t value);
};

constexpr chip_row k_chips[] = {
    {0x40, ina_present, ina_read, ina_write},
    {0x48, ads_present, ads_read, ads_write},
};
constexpr int chip_count = static_cast<int>(std::size(k_chips));
uint8_t s_pointer[chip_count];  // each chip's register pointer

int find_chip(uint8_t address) {
  for (int i = 0; i < chip_count; ++i) {
    if (k_chips[i].address == address && k_chips[i].present()) return i;
  }
  return -1;
}

// ---- the bus decoder -------------------------------------------------------

enum class phase {
  idle,       // no transaction
  address,    // receiving an address byte
  writing,    // receiving data bytes
  reading,    // sending data bytes
  ignoring,   // master said not-acknowledge: wait for stop or start
};

struct bus_state {
  int master_sda = 1;  // the master's drive: 0, 1, or -1 released
  int sda = 1;         // the line as it is
  int scl = 0;         // board power-on level
  bool pull_low = false;  // the addressed chip holds SDA low

  phase ph = phase::idle;
  int clocks = 0;      // rising edges of SCL in the current byte, 0..9
  uint8_t shift = 0;   // bits on the line at those edges
  int chip = -1;       // addressed chip, -1 when none answers
  int write_index = 0; // data bytes written since the address
  bool read_request = false;  // R/W bit of the last address byte
  uint8_t write_hi = 0;       // high byte of the value being written
  uint16_t tx_word = 0;       // register being sent
  int tx_index = 0;           // bytes sent since the address
  bool master_ack = false;

  // What went over the bus in this transaction, for the trace.
  int first_address = -1;
  bool any_read = false;
  std::vector<uint8_t> written, read;
};

std::mutex s_chips_mutex;  // inner to the board's lock
bus_state s_bus;
bool s_observing = false;
std::string s_observed;

uint8_t tx_byte() {
  return static_cast<uint8_t>(s_bus.tx_index % 2 == 0 ? s_bus.tx_word >> 8 : s_bus.tx_word & 0xFF);
}

void drive_tx_bit(int bit) {
  s_bus.pull_low = s_bus.chip >= 0 && ((tx_byte() >> bit) & 1) == 0;
}

void hex_byte(std::string& out, unsigned b) {
  constexpr char digits[] = "0123456789abcdef";
  out += ' ';
  out += digits[(b >> 4) & 0xF];
  out += digits[b & 0xF];
}

void emit_trace() {
  if (s_bus.first_address < 0) return;
  std::string text = "i2c";
  hex_byte(text, static_cast<unsigned>(s_bus.first_address));
  text += s_bus.any_read ? " r" : " w";
  for (uint8_t b : s_bus.written) hex_byte(text, b);
  for (uint8_t b : s_bus.read) hex_byte(text, b);
  sim::detail::trace_locked(text);
}

void on_start() {
  if (s_bus.ph == phase::idle) {
    refresh_sensors();
    s_bus.first_address = -1;
    s_bus.any_read = false;
    s_bus.written.clear();
    s_bus.read.clear();
  }
  s_bus.ph = phase::address;
  s_bus.clocks = 0;
  s_bus.shift = 0;
  s_bus.chip = -1;
  s_bus.pull_low = false;
}

void on_stop() {
  if (s_bus.ph != phase::idle) emit_trace();
  s_bus.ph = phase::idle;
  s_bus.chip = -1;
  s_bus.pull_low = false;
}

void on_rising() {
  if (s_bus.ph == phase::idle || s_bus.ph == phase::ignoring) return;
  if (s_bus.clocks < 8) {
    s_bus.shift = static_cast<uint8_t>((s_bus.shift << 1) | s_bus.sda);
  } else if (s_bus.clocks == 8 && s_bus.ph == phase::reading) {
    s_bus.master_ack = s_bus.sda == 0;
  }
  if (s_bus.clocks < 9) ++s_bus.clocks;
}

// The byte a master wrote is complete: take it, and decide the acknowledge.
void byte_received(uint8_t b) {
  if (s_bus.ph == phase::address) {
    const uint8_t address = b >> 1;
    if (s_bus.first_address < 0) s_bus.first_address = address;
    s_bus.chip = find_chip(address);
    s_bus.write_index = 0;
    s_bus.tx_index = 0;
    s_bus.read_request = (b & 1) != 0;
    s_bus.any_read = s_bus.any_read || s_bus.read_request;
  } else {
    s_bus.written.push_back(b);
    if (s_bus.chip >= 0) {
      // Pointer first, then the value MSB first; the register takes it with
      // its second byte. Further bytes are acknowledged and dropped.
      const chip_row& c = k_chips[s_bus.chip];
      uint8_t& pointer = s_pointer[s_bus.chip];
      if (s_bus.write_index == 0) pointer = b;
      if (s_bus.write_index == 1) s_bus.write_hi = b;
      if (s_bus.write_index == 2) c.write(pointer, static_cast<uint16_t>((s_bus.write_hi << 8) | b));
    }
    ++s_bus.write_index;
  }
  s_bus.pull_low = s_bus.chip >= 0;
}

void on_falling() {
  if (s_bus.ph == phase::idle || s_bus.ph == phase::ignoring) return;
  const bool reading = s_bus.ph == phase::reading;
  if (s_bus.clocks == 8) {
    if (reading) {
      s_bus.read.push_back(s_bus.shift);
      s_bus.pull_low = false;  // the master's acknowledge comes next
    } else {
      byte_received(s_bus.shift);
    }
    return;
  }
  if (s_bus.clocks == 9) {
    s_bus.pull_low = false;
    s_bus.clocks = 0;
    s_bus.shift = 0;
    if (reading) {
      if (!s_bus.master_ack) {
        s_bus.ph = phase::ignoring;
        return;
      }
      ++s_bus.tx_index;
      drive_tx_bit(7);
    } else if (s_bus.ph == phase::address) {
      if (s_bus.read_request) {
        // The chip sends the register its pointer names, MSB first, from
        // this falling edge on, so the first bit is on the line at the
        // master's first rising edge.
        s_bus.ph = phase::reading;
        s_bus.tx_word = s_bus.chip >= 0 ? k_chips[s_bus.chip].read(s_pointer[s_bus.chip]) : 0xFFFF;
        drive_tx_bit(7);
      } else {
        s_bus.ph = phase::writing;
      }
    }
    return;
  }
  if (reading && s_bus.clocks >= 1 && s_bus.clocks <= 7) drive_tx_bit(7 - s_bus.clocks);
}

char observed_char() {
  if (s_bus.master_sda >= 0) return s_bus.master_sda != 0 ? '1' : '0';
  return s_bus.sda != 0 ? 'H' : 'L';
}

}  // namespace

namespace sim::i2c {

void lines_changed(int sda_out, int scl) {
  std::lock_guard lock(s_chips_mutex);
  const int old_sda = s_bus.sda;
  const int old_scl = s_bus.scl;
  s_bus.master_sda = sda_out;
  s_bus.scl = scl != 0 ? 1 : 0;
  s_bus.sda = sda_out >= 0 ? (sda_out != 0 ? 1 : 0) : (s_bus.pull_low ? 0 : 1);
  if (old_scl == 1 && s_bus.scl == 1 && old_sda != s_bus.sda) {
    if (s_observing) s_observed += s_bus.sda == 0 ? 'S' : 'P';
    if (s_bus.sda == 0) {
      on_start();
    } else {
      on_stop();
    }
  } else if (old_scl == 0 && s_bus.scl == 1) {
    if (s_observing) s_observed += observed_char();
    on_rising();
  } else if (old_scl == 1 && s_bus.scl == 0) {
    on_falling();
  }
  // The chip may have let go of SDA or taken it (SCL is low then).
  if (sda_out < 0) s_bus.sda = s_bus.pull_low ? 0 : 1;
}

int sda_released_level() {
  std::lock_guard lock(s_chips_mutex);
  return s_bus.pull_low ? 0 : 1;
}

void reset() {
  std::lock_guard lock(s_chips_mutex);
  s_bus = bus_state{};
  s_ina = ina226_registers{};
  s_ads = ads1115_registers{};
  for (uint8_t& p : s_pointer) p = 0;
  s_sensors_known = false;
  s_observing = false;
  s_observed.clear();
}

void observe(bool on) {
  std::lock_guard lock(s_chips_mutex);
  if (on) s_observed.clear();
  s_observing = on;
}

std::string observed() {
  std::lock_guard lock(s_chips_mutex);
  return s_observed;
}

}  // namespace sim::i2c
