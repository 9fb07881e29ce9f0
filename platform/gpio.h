// The board driver: the calls of a wiringPi-compatible GPIO library. On the
// vehicle (CAR_GPIO=wiringpi) they are the board library's own; everywhere
// else the simulated board of platform/sim provides the same calls with the
// same arguments. Nothing outside platform/ knows which one it runs on. The
// controller's outputs reach these calls only through control/outputs, which
// records them in the black box and keeps the crash stop's plan; the software
// I2C bus (sensors/softiic) drives its two lines here directly.
#pragma once

#if defined(CAR_GPIO_WIRINGPI)
#include <softPwm.h>
#include <wiringPi.h>
#else
extern "C" {

// Pin modes as the library numbers them.
#define INPUT 0
#define OUTPUT 1
#define PWM_OUTPUT 2
#define LOW 0
#define HIGH 1

int wiringPiSetup(void);                       // 0 on success, -1 on failure
void pinMode(int pin, int mode);               // INPUT, OUTPUT or PWM_OUTPUT
void digitalWrite(int pin, int value);         // LOW or HIGH
int digitalRead(int pin);                      // 0 or 1
void pwmSetClock(int pin, int divisor);        // pin first, as the board's library has it
void pwmSetRange(int pin, unsigned int range); // full scale of pwmWrite
void pwmWrite(int pin, int value);             // 0 .. range
int softPwmCreate(int pin, int initial, int range);
void softPwmWrite(int pin, int value);         // 0 .. range of softPwmCreate
void delay(unsigned int ms);
void delayMicroseconds(unsigned int us);
}
#endif

// The three output writes a stop is made of, by kind.
enum class gpio_call : unsigned char { digital, pwm, soft_pwm };

// One output write from a signal handler (the crash stop of app/shutdown,
// through control/outputs): no lock, no allocation, no stdio, so it cannot hang on a lock the interrupted
// code holds. On the vehicle it is the board library's own call: digitalWrite
// and pwmWrite store into the memory-mapped GPIO and PWM registers (a write(2)
// in the library's sysfs mode) and softPwmWrite stores the duty into the
// array its PWM threads read, none of them taking a lock or allocating. The
// simulated board has a path of its own for it (platform/sim/sim_board.cpp).
#if defined(CAR_GPIO_WIRINGPI)
inline void gpio_write_from_signal(gpio_call call, int pin, int value) {
  switch (call) {
    case gpio_call::digital:
      digitalWrite(pin, value);
      break;
    case gpio_call::pwm:
      pwmWrite(pin, value);
      break;
    case gpio_call::soft_pwm:
      softPwmWrite(pin, value);
      break;
  }
}
#else
void gpio_write_from_signal(gpio_call call, int pin, int value);
#endif
