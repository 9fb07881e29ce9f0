// Every fuzz target starts here: inbound messages can reboot the board, so the
// target runs only with the stand-ins first on PATH and a temporary home, and
// refuses to start otherwise.
#pragma once

// Creates the temporary home, puts tests/standins/bin first on PATH, sets
// CAR_HOME, CAR_STANDIN_LOG=/dev/null and CAR_PAUSE_SCALE=0, and aborts
// unless "sudo" found through PATH is the stand-in.
void fuzz_sandbox_enter();
