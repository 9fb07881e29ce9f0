// The camera page: a browser on the board shows the page that streams the
// camera. The watcher thread (slot 2) keeps it open; messages 2 and 2012 reload it.
#pragma once

void opencamsh();
int opencamsh_china();     // returns when the browser has exited
bool is_browser_running();
void refresh_cam();
