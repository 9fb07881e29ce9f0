// How the controller's few steps that need another identity are run: as root
// (the reboot, the audio player), as the desktop user (the camera browser and
// the display probe), and on the desktop's display (the X tools).
//
// On a board where the controller runs as root with nothing around it, these
// are the forms the board has always used: "sudo PROGRAM", "su - orangepi -c
// COMMAND", and the X tools run directly with the desktop's XAUTHORITY.
//
// Inside its service's sandbox (NoNewPrivileges among it) those forms fail:
// sudo refuses to run at all under no-new-privileges, and the desktop's
// programs would inherit a sandbox made for the controller (a read-only
// system, no home, a private /tmp without the X socket). There a root step
// runs the program itself (we are root already, so sudo added nothing but
// the permission check), and a desktop step becomes a transient unit of the
// desktop user's, started by systemd (systemd-run) outside the controller's
// sandbox; the controller waits for it as it waited for su, with its
// standard streams. The sandbox is told by the process's own
// no-new-privileges flag, which a service cannot clear, so nothing outside
// it chooses the form.
#pragma once

#include <string>
#include <vector>

#include "common/process_run.h"

// The desktop user: the camera page's browser and the X display are theirs.
inline constexpr const char* c_desktop_user = "orangepi";
inline constexpr const char* c_desktop_xauthority = "XAUTHORITY=/home/orangepi/.Xauthority";

// Whether this process runs under no-new-privileges (read once).
bool process_sandboxed();
// Tests only: the form as if the flag were set or not, without setting it.
void process_sandboxed_assume(bool sandboxed);

// A program that must run as root.
std::vector<std::string> as_root(std::vector<std::string> argv);

// A fixed command line for the desktop user's login shell. Outside text in it
// must be shell_quote'd. The deadline, where there is one, also bounds the
// transient unit, which a kill of systemd-run would not end.
std::vector<std::string> as_desktop_user(const std::string& command_line,
                                         program_deadline deadline = c_program_deadline);

// A program that works on the desktop user's session: an X client on its
// display (with c_desktop_xauthority in its environment outside the sandbox;
// inside, the desktop user's own), or one that finds or ends its programs
// (pgrep, pkill chromium: inside the sandbox another user's processes are
// hidden, and the desktop user may signal its own).
std::vector<std::string> on_desktop(std::vector<std::string> argv, program_deadline deadline = c_program_deadline);

// Asks for the board's reboot ("sudo reboot") and waits for the request's
// answer, within the default deadline. The one way every part of the
// controller reboots.
void board_reboot();
