// Every way out of the process leaves the vehicle at rest.
//
// Every signal whose default action ends the process and that comes from
// outside (SIGTERM from systemctl stop or a package update's restart, SIGINT
// from Ctrl-C, SIGHUP from a closed terminal, SIGUSR1, the real-time signals
// and the rest of the table in shutdown.cpp) is blocked in every thread and
// taken by one thread of its own with sigwait, so no code runs in a signal
// handler for them. On the first of them that thread stops the vehicle for
// good under the watchdog's lock, runs the close-down of the start-up chain's
// end and ends the process with status 0, within a second, whatever the
// other threads are waiting for (a Wi-Fi change's 15 s pause, a browser, a
// playback). A signal the process inherited as ignored (SIGHUP under nohup)
// stays ignored.
//
// The crash signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP,
// SIGSYS) get a handler, on an alternate stack, that writes the model's stop
// from the plan taken at bring-up (control/stop_plan) and ends the process by
// the same signal.
//
// kill -9 and the out-of-memory killer run none of our code. For those, and
// after a crash, the service runs "car_master --rest" once the main process
// has ended (ExecStopPost=): a fresh process that brings the board up for the
// ID's model, writes its stop and exits.
#pragma once

// Blocks the stop signals in the calling thread, all but those inherited as
// ignored; every thread started from it afterwards inherits the mask. main
// calls it before anything else. 0, or the error number.
int shutdown_signals_block();

// Installs the crash handler for the crash signals (not those inherited as
// ignored) and gives the calling thread its signal stack. Right after
// shutdown_signals_block; until bring-up has taken the stop plan down the
// handler has nothing to write. 0, or the last error number.
int shutdown_crash_handlers_install();

// Starts the thread that waits for the signals. 0, or -1 when it cannot be
// started: the signals are then unblocked again, so that they at least end
// the process (the rest mode then stops the vehicle).
int shutdown_thread_start();

// The whole of "car_master --rest", without logging (the log belongs to the
// main process), broker or threads; reports on standard output and error.
// Returns main's result: 0 (the model at rest, or no model to stop), -2 when
// the GPIO library cannot be set up, -3 when no device ID can be read.
int rest_mode_run();
