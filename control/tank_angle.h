// The tank turret's angle from converter channel 2 and its travel limits.
#pragma once

// Degrees, two decimals; 0 to 5 volts map to 0 to 360. 0.0 without a positive reading.
double tank_angle();
// 0 inside the travel, 1 left limit (160..180), 2 right limit (181..210).
int angle_limit();
