/*
 * Test-only stand-in for the board library's software PWM header; see
 * wiringPi.h beside it.
 */
#ifndef CAR_STANDIN_SOFTPWM_H
#define CAR_STANDIN_SOFTPWM_H

#ifdef __cplusplus
extern "C" {
#endif

extern int softPwmCreate(int pin, int value, int range);
extern void softPwmWrite(int pin, int value);

#ifdef __cplusplus
}
#endif

#endif
