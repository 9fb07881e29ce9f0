// The voltage alarm: pin 16 warning, pin 20 battery change, pin 22 buzzer,
// switched through the pin command of the active model. Heartbeat thread only;
// it keeps no state, every call sets the outputs from the voltage given. Each
// write holds the watchdog's lock (never to be held by the caller).
#pragma once

// Volts, as measured (single precision). Logs "Mode 1: 执行代码A", then
// alarm_control_open.
void alarm_control(float voltage);
// Compares the voltage, widened to double, with the server's thresholds;
// always 0. A voltage that is not a number changes nothing.
int alarm_control_open(float voltage);
// 1: pin 20 on and, when the buzzer is allowed, pin 22 on; 0: both off;
// other states do nothing. Returns the state.
int alarm_highest(int state);
// 1: pin 16 on; 0: off; other states do nothing. Returns the state.
int alarm_low(int state);
// Part of the stop for good: the alarm writes no more. Never with the
// watchdog's lock held.
void alarm_writes_end();
