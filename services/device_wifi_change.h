// Wi-Fi: the scan (message 2003, reply 3003), the change request (message
// 2004, reply 3004) and its start-up check, on top of nmcli.
#pragma once

#include <cjson/cJSON.h>

void scan_wifi_json();
void wifi_change_recmqtt(cJSON* body);
int wifi_change_sendmqtt_init();  // the start-up check; always 0
