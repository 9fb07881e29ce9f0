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
// Sets XAUTHORITY for the reloads' children once, at start-up before the
// service threads start: written later, by the reload itself, the environment
// would change under the programs other threads are starting at that moment.
// The reload then finds it set and leaves it alone.
void refresh_cam_environment_init();
