// The board build's output calls, recorded on their way to the board's own
// library. The linker sends every call of these four in our code here
// (--wrap, see CMakeLists.txt) and __real_<name> is the library's function.
// The crash stop's writes (gpio_write_from_signal) come this way too: the
// recorder is async-signal-safe.
#include "blackbox/blackbox.h"
#include "platform/gpio.h"

namespace {

// The software I2C lines are toggled bit by bit; they are no output.
bool i2c_line(int pin) { return pin == 0 || pin == 1; }

}  // namespace

extern "C" {

void __real_digitalWrite(int pin, int value);
void __real_pwmWrite(int pin, int value);
void __real_softPwmWrite(int pin, int value);
int __real_softPwmCreate(int pin, int initial, int range);

void __wrap_digitalWrite(int pin, int value) {
  __real_digitalWrite(pin, value);
  if (!i2c_line(pin)) blackbox::output(blackbox::output_call::digital, pin, value != 0 ? 1 : 0);
}

void __wrap_pwmWrite(int pin, int value) {
  __real_pwmWrite(pin, value);
  blackbox::output(blackbox::output_call::pwm, pin, value);
}

void __wrap_softPwmWrite(int pin, int value) {
  __real_softPwmWrite(pin, value);
  blackbox::output(blackbox::output_call::soft_pwm, pin, value);
}

int __wrap_softPwmCreate(int pin, int initial, int range) {
  const int rc = __real_softPwmCreate(pin, initial, range);
  if (rc == 0) blackbox::output(blackbox::output_call::soft_pwm_create, pin, initial, range);
  return rc;
}

}  // extern "C"
