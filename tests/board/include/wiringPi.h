/*
 * Test-only stand-in for the board's wiringPi-compatible library header.
 * It declares the calls car_master makes, with the names, argument types and
 * constants the board's library offers (pin-first pwmSetClock and
 * pwmSetRange, as on the vehicle's board). The library behind it is our
 * simulated board (platform/sim), built as libwiringPi.so by this folder,
 * so that -DCAR_GPIO=wiringpi can be built and run away from the board.
 */
#ifndef CAR_STANDIN_WIRINGPI_H
#define CAR_STANDIN_WIRINGPI_H

#define INPUT 0
#define OUTPUT 1
#define PWM_OUTPUT 2

#define LOW 0
#define HIGH 1

#ifdef __cplusplus
extern "C" {
#endif

extern int wiringPiSetup(void);

extern void pinMode(int pin, int mode);
extern void digitalWrite(int pin, int value);
extern int digitalRead(int pin);

extern void pwmSetClock(int pin, int divisor);
extern void pwmSetRange(int pin, unsigned int range);
extern void pwmWrite(int pin, int value);

extern void delay(unsigned int howLong);
extern void delayMicroseconds(unsigned int howLong);

#ifdef __cplusplus
}
#endif

#endif
