// Placeholder until Wi-Fi lands.
#include "services/device_wifi_change.h"

#include "modules/logger/mylog.h"

void scan_wifi_json() { my_zlog_debug("wifi is not built into this version"); }
void wifi_change_recmqtt(cJSON*) { my_zlog_debug("wifi is not built into this version"); }
int wifi_change_sendmqtt_init() {
  my_zlog_debug("wifi start-up check is not built into this version");
  return 0;
}
