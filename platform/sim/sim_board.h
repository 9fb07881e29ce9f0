// The simulated board's own side: what tests, benchmarks and the demo read back
// from the pins. The controller itself only ever uses the calls of
// platform/gpio.h.
#pragma once

#include <string>
#include <vector>

namespace sim {

inline constexpr int pin_count = 64;
inline constexpr int sda_pin = 0;  // software I2C data line
inline constexpr int scl_pin = 1;  // software I2C clock line

// Every pin back to its power-on state (no mode, low, no PWM), recording off
// and cleared. The trace file, if any, stays open.
void reset();

int pin_mode(int pin);        // INPUT, OUTPUT, PWM_OUTPUT, or -1 when never set
int pin_level(int pin);       // last level written, 0 at power-on
int pwm_clock(int pin);       // hardware PWM divisor, -1 when never set
int pwm_range(int pin);       // hardware PWM range, -1 when never set
int pwm_value(int pin);       // last pwmWrite value, -1 when never written
bool softpwm_created(int pin);
int softpwm_range(int pin);   // -1 when not created
int softpwm_value(int pin);   // last duty, -1 when not created

// In-memory copy of the trace, without the time stamps: "pwmWrite 21 75",
// "softPwmWrite 27 30", "i2c 40 w 05 0d 1b". Starting a recording clears it.
void record(bool on);
std::vector<std::string> recorded();

// Opens (appending) or, with nullptr, closes the trace file. The controller
// opens the file named by CAR_GPIO_TRACE in wiringPiSetup.
void trace_to(const char* path);

}  // namespace sim

// The I2C side of the board, implemented by the simulated chips
// (sim_i2c_chips.cpp). Called with the board's lock held, so the chips see
// every line change in call order.
namespace sim::i2c {
// The master's view of the two lines changed: sda_out is the level the
// master drives on SDA, or -1 while SDA is an input (released); scl the level
// of SCL.
void lines_changed(int sda_out, int scl);
// Level of SDA while the master has released it: 0 when a chip pulls it low.
int sda_released_level();
// Back to power-on: registers at their reset values, bus idle.
void reset();
// Test observer: with observe(true) (which clears it) every SCL rising edge
// appends the SDA line as sampled there: '0'/'1' while the master drives it,
// 'L'/'H' while it is released (L: a chip pulls it low); 'S' marks a start
// and 'P' a stop condition.
void observe(bool on);
std::string observed();
}  // namespace sim::i2c

namespace sim::detail {
// Appends one line "<ns> <text>" to the trace and the recording. Board lock
// must be held (the chips call it from lines_changed).
void trace_locked(const std::string& text);
}  // namespace sim::detail
