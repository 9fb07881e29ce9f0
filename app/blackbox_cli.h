// The black box from the controller's side: opening the ring at start, and
// the two modes that read one, "--blackbox" (print it) and "--replay" (run
// its commands again on the simulated board and compare the outputs).
#pragma once

#include <string>

#include "blackbox/blackbox.h"

// Opens CAR_HOME/blackbox/ring.bin (the folder made 0700, the file 0600) at
// CAR_BLACKBOX_BYTES and records the process's start; with 0 there, or when
// the file cannot be had (a line on standard error says why), the process
// runs without one. Before any thread starts.
void blackbox_start(blackbox::run_mode mode);

// Records the process's end and returns status, for main's returns.
int blackbox_exit(int status, const char* reason);

// car_master --blackbox [FILE] [--since T] [--last N]: the ring (the default
// one, or FILE) as JSON lines on standard output. 0; 1 when the file cannot
// be read or is no ring; 2 for wrong arguments.
int blackbox_print_main(int argc, char** argv);

// car_master --replay FILE (app/replay.cpp): 0 for "identical", 1 for a
// difference, 2 when the recording cannot be replayed.
int replay_main(int argc, char** argv);
