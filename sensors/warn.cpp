// Placeholder until the voltage alarm lands.
#include "sensors/warn.h"

void alarm_control(float) {}
int alarm_control_open(float) { return 0; }
int alarm_highest(int state) { return state; }
int alarm_low(int state) { return state; }
