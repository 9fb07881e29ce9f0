// The voltage alarm: pin 16 warning, pin 20 battery change, pin 22 buzzer,
// switched through the pin command. Heartbeat thread only.
#pragma once

void alarm_control(float voltage);
int alarm_control_open(float voltage);
int alarm_highest(int state);
int alarm_low(int state);
