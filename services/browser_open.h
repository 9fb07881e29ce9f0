// The camera page: a browser on the board shows the page that streams the
// camera. The watcher thread (slot 2) keeps it open; messages 2 and 2012 reload it.
#pragma once

#include <chrono>

// The last browser command line (the su -c text); written only by the
// watcher thread.
extern char gwebcam[2048];

void opencamsh();
int opencamsh_china();     // returns when the browser has exited; 0
bool is_browser_running();
// Reloads every browser window (up to 64, with a warning when the search
// lists more) and returns at once: the search, the reload children and the
// wait for them (ended after 5 s) run on a thread of their own. One refresh
// runs at a time; calls while it runs are merged into one more run after it.
// Callable from any thread.
void refresh_cam();

// The watcher's pause before it opens the page again. A browser that ended
// before it had run c_browser_settled_s (scaled by CAR_PAUSE_SCALE) found no
// display or crashed, and will again: each such end takes the pause one step
// up the ladder, 200 ms plus 0, 1, 2, 4, 8, 16, then 30 s (the seconds
// scaled); a browser that ran longer brings it back to the first step.
inline constexpr int c_browser_settled_s = 20;
int browser_reopen_step(std::chrono::steady_clock::duration ran, int step);  // the next step, 0..6
std::chrono::nanoseconds browser_reopen_pause(int step);
