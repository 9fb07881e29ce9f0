// The camera page: a browser on the board shows the page that streams the
// camera. The watcher thread (slot 2) keeps it open; messages 2 and 2012 reload it.
#pragma once

// The last browser command line (the su -c text); written only by the
// watcher thread.
extern char gwebcam[2048];

void opencamsh();
int opencamsh_china();     // returns when the browser has exited; 0
bool is_browser_running();
// Reloads every browser window (at most four) and returns at once: the
// search, the reload children and the wait for them (ended after 5 s) run on
// a thread of their own. One refresh runs at a time; calls while it runs are
// merged into one more run after it. Callable from any thread.
void refresh_cam();
