// Placeholder for the simulated INA226 and ADS1115: no chip answers yet, so a
// released SDA line rests high.
#include "platform/sim/sim_board.h"

namespace sim::i2c {
void lines_changed(int, int) {}
int sda_released_level() { return 1; }
void reset() {}
}  // namespace sim::i2c
