// Placeholder until the turret angle lands.
#include "control/tank_angle.h"

double tank_angle() { return 0.0; }
int angle_limit() { return 0; }
