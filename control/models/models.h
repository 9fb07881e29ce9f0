// What one model's unit offers another unit or a test beside its record
// (control/model_record.h, reached through the registry). Every other routine
// of a model stays inside its own unit. Channels are the two hardware PWM
// pins on a 1000-count, 20 ms frame (1024 on the pan-tilt head); 75 counts is
// the 1.5 ms rest pulse. Drive handlers run on the MQTT thread, stop handlers
// on the watchdog thread (and once at bring-up); the watchdog mutex orders
// the two.
#pragma once

#include <cstdint>

// Large car 0101 and small car 0102: the steering servo both share, in
// degrees, to the steering channel.
void car_calculate_L_R(int angle);
// The steering angle (degrees) both cars take for a mode 3 / mode 4 val, or
// c_band_no_write (control/models/band.h) when the wheels stay as they are.
int car_left_angle(uint8_t val);
int car_right_angle(uint8_t val);

void car0102_speed_stop();
void car0102_mode_1_flont(uint8_t val);
void car0102_calculate_L_R(int angle);

// Tank 0202's direction memory, as the last drive left it (for its tests).
int tank0202_direction_memory();

// Pan-tilt head 0401: the stop (both servos to the 90 degree rest value) and
// the servo formula.
void PTZ_pwm_init();
float calculate_pulse_width(int angle);  // milliseconds
int calculate_duty_cycle(float pulse_ms);
