// The camera page: a browser on the board shows the page that streams the
// camera. The watcher thread (slot 2) keeps it open; messages 2 and 2012 reload it.
#pragma once

#include <chrono>

void opencamsh();
int opencamsh_china();     // returns when the browser has exited; 0
// The last browser command line (the su -c text), at most 2047 bytes; empty
// before the first. Written only by the watcher thread (opencamsh_china).
const char* browser_command_line();
bool is_browser_running();
// Reloads every browser window (up to 64, with a warning when the search
// lists more) and returns at once: the search, the reload children and the
// wait for them (ended after 5 s) run on a thread of their own. One refresh
// runs at a time; calls while it runs are merged into one more run after it.
// Callable from any thread.
void refresh_cam();
// Waits, up to timeout, until no refresh runs; true when none does. For a
// caller that must not end while one still reads what it would take down.
bool refresh_cam_wait(std::chrono::milliseconds timeout);
// An activation that has not completed by then never will (a window that
// cannot be raised keeps "windowactivate --sync" waiting for good): the
// reload children still running are ended. The process's close-down waits
// for a refresh up to this long.
inline constexpr std::chrono::milliseconds c_refresh_time_limit{5000};

// The watcher's pause before it opens the page again. A browser that ended
// before it had run c_browser_settled_s (scaled by CAR_PAUSE_SCALE) either
// could not open its display (at boot the desktop comes up after us) or
// started and then died. The display probe below tells the two apart:
// - display not usable: the browser is not to blame, and the ladder stays
//   where it is. The watcher probes the display every 250 ms and opens the
//   page as soon as it is usable (or after 30 s, scaled, in case the probe
//   is the one that is wrong);
// - display usable (or no way to tell): the end takes the pause one step up
//   the ladder, 200 ms plus 0, 1, 2, 4, 8, 16, then 30 s (the seconds
//   scaled), so a browser that keeps crashing costs at most one start every
//   several seconds.
// A browser that ran longer brings the pause back to the first step.
inline constexpr int c_browser_settled_s = 20;
int browser_reopen_step(std::chrono::steady_clock::duration ran, int step);  // the next step, 0..6
std::chrono::nanoseconds browser_reopen_pause(int step);

// Whether a program started the way the browser is (through su's login
// shell, as the desktop user) can open the display now, asked of
// "xdotool getdisplaygeometry" (which the reload uses as well): usable when
// it exits 0; unusable when it fails, as it does without a display; unknown
// when the probe itself cannot run (no su or xdotool, status 126 or 127, or
// ended by a signal).
enum class display_state { usable, unusable, unknown };
display_state browser_display_probe();

// The watcher's pause after a browser that ran for `ran`, as above; step is
// the ladder's step, kept by the watcher between calls. Watcher thread only.
void browser_reopen_wait(std::chrono::steady_clock::duration ran, int& step);
