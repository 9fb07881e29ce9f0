// Every way out of the process leaves the vehicle at rest.
//
// SIGTERM, SIGINT and SIGHUP (systemctl stop, a package update's restart,
// Ctrl-C, a closed terminal) are blocked in every thread and taken by one
// thread of their own with sigwait, so no code runs in a signal handler. On
// the first of them that thread stops the vehicle for good under the
// watchdog's lock, runs the close-down of the start-up chain's end and ends
// the process with status 0, within a second, whatever the other threads are
// waiting for (a Wi-Fi change's 15 s pause, a browser, a playback).
//
// A crash, kill -9 or the out-of-memory killer runs none of our code. For
// those the service runs "car_master --rest" once the main process has ended
// (ExecStopPost=): a fresh process that brings the board up for the ID's
// model, writes its stop and exits.
#pragma once

// Blocks the three signals in the calling thread; every thread started from
// it afterwards inherits the mask. main calls it before anything else. 0, or
// the error number.
int shutdown_signals_block();

// Starts the thread that waits for the signals. 0, or -1 when it cannot be
// started: the signals are then unblocked again, so that they at least end
// the process (the rest mode then stops the vehicle).
int shutdown_thread_start();

// The whole of "car_master --rest", without logging (the log belongs to the
// main process), broker or threads; reports on standard output and error.
// Returns main's result: 0 (the model at rest, or no model to stop), -2 when
// the GPIO library cannot be set up, -3 when no device ID can be read.
int rest_mode_run();
