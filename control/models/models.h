// The drive, stop and value routines of every vehicle model, one unit per
// model under control/models/. The model tables of control/device_init name
// them. Channels are the two hardware PWM pins 21 and 2 on a 1000-count, 20 ms
// frame (1024 on the pan-tilt head); 75 counts is the 1.5 ms rest pulse.
// Drive handlers run on the MQTT thread, stop handlers on the watchdog thread
// (and once at bring-up); the watchdog mutex orders the two.
#pragma once

#include <cstdint>

#include "control/device_init.h"

// Large car 0101 and small car 0102.
void car0101_control_change(device_valt_t* valt);
void car0101_middle_pwm();
void car0101_mode_1_flont(uint8_t val);
void car0101_mode_2_back(uint8_t val);
void car0101_mode_3_left(uint8_t val);
void car0101_mode_4_right(uint8_t val);
void car_calculate_L_R(int angle);  // steering servo, degrees, to pin 2
// The steering angle (degrees) both cars take for a mode 3 / mode 4 val, or
// c_band_no_write (control/models/band.h) when the wheels stay as they are.
int car_left_angle(uint8_t val);
int car_right_angle(uint8_t val);

void car0102_speed_change(device_valt_t* valt);
void car0102_speed_stop();
void car0102_mode_1_flont(uint8_t val);
void car0102_mode_2_back(uint8_t val);
void car0102_mode_3_left(uint8_t val);
void car0102_mode_4_right(uint8_t val);
void car0102_calculate_L_R(int angle);

// Excavator 0103 and bulldozer 0104.
void car0103_change(device_valt_t* valt);
void car0103_middle();
void mode_car0103_right_flont(uint8_t a);
void mode_car0103_right_back(uint8_t a);
void mode_car0103_lift_flont(uint8_t a);
void mode_car0103_lift_back(uint8_t a);

void car0104_change(device_valt_t* valt);
void car0104_stop();
void car0104_flont(uint8_t a);
void car0104_back(uint8_t a);
void car0104_lift(uint8_t a);
void car0104_right(uint8_t a);

// Tanks 0202, 0203, 0204, 0206.
extern int g_modecount_tank0202;  // direction memory; MQTT thread only
void tank0202_change(device_valt_t* valt);
void tank0202_middle();
void mode_right_flont(uint8_t a);
void mode_right_back(uint8_t a);
void mode_lift_flont(uint8_t a);
void mode_lift_back(uint8_t a);

void tank0203_change(device_valt_t* valt);
void tank0203_middle();
void tank0203_mode_right_flont(uint8_t a);
void tank0203_mode_right_back(uint8_t a);
void tank0203_mode_lift_flont(uint8_t a);
void tank0203_mode_lift_back(uint8_t a);

void tank0204_change(device_valt_t* valt);
void tank0204_stop();
void tank0204_mode_right_flont(uint8_t a);
void tank0204_mode_right_back(uint8_t a);
void tank0204_mode_lift_flont(uint8_t a);
void tank0204_mode_lift_back(uint8_t a);

void tank0206_change(device_valt_t* valt);
void tank0206_middle();
void tank0206_mode_right_flont(uint8_t a);
void tank0206_mode_right_back(uint8_t a);
void tank0206_mode_lift_flont(uint8_t a);
void tank0206_mode_lift_back(uint8_t a);

// Ship 0301.
void ship0301_change(device_valt_t* valt);
void ship0301_stop();
void ship0301_mode_right_flont(uint8_t a);
void ship0301_mode_right_back(uint8_t a);
void ship0301_mode_lift_flont(uint8_t a);
void ship0301_mode_lift_back(uint8_t a);

// Pan-tilt head 0401: pan on pin 2, tilt on pin 21, range 1024.
void pwm_PTZ_hz();    // its own PWM set-up, in place of physics_pwm_init
void PTZ_pwm_init();  // stop: both servos to the 90 degree rest value
void PTZ_pwm_change(device_valt_t* valt);
float calculate_pulse_width(int angle);  // milliseconds
int calculate_duty_cycle(float pulse_ms);
void PTZ_pwm_up();
void PTZ_pwm_down();
void PTZ_pwm_right();
void PTZ_pwm_left();
