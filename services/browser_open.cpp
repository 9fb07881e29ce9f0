// Placeholder until the camera page lands.
#include "services/browser_open.h"

#include "common/delay.h"
#include "modules/logger/mylog.h"

void opencamsh() {}
int opencamsh_china() { return 0; }
// Reported as running so that the watcher, which pauses between checks,
// never tries to open a page this version cannot open.
bool is_browser_running() { return true; }
void refresh_cam() { my_zlog_debug("camera page is not built into this version"); }
