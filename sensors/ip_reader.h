// The board's IPv4 address for the heartbeat. Heartbeat thread only.
#pragma once

extern char g_ip_address[16];  // the last IPv4 address of the interface list
int ipaddr_obtain();           // 0, or -1 when the interface list cannot be read
