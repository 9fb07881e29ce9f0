// The tank turret's angle from converter channel 2 and its travel limits.
// Called by the limit task's worker and by the heartbeat's angle report; the
// converter read is one whole I2C transaction (sensors/ads1115).
#pragma once

// Degrees, two decimals; 0 to 5 volts map to 0 to 360. 0.0 without a positive reading.
double tank_angle();
// The same mapping from a measured voltage (volts). The scaling is done in
// single precision, as the converter's reading is a float, and only the
// rounding to hundredths in double: 2.51 V gives 180.72, not 180.71.
double tank_angle_from_volts(float volts);

// 0 inside the travel, 1 left limit (160..180), 2 right limit (181..210).
int angle_limit();
// The band of an angle in degrees, taken truncated towards zero.
int angle_limit_from_degrees(double degrees);
