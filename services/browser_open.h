// The camera page: a browser on the board shows the page that streams the
// camera. The watcher thread (slot 2) keeps it open; messages 2 and 2012 reload it.
#pragma once

// The last browser command line (the su -c text); written only by the
// watcher thread.
extern char gwebcam[2048];

void opencamsh();
int opencamsh_china();     // returns when the browser has exited; 0
bool is_browser_running();
void refresh_cam();        // starts one reload child per window and returns without waiting
