// The board's IPv4 address for the heartbeat. Heartbeat thread only.
#pragma once

// Dotted IPv4 text of the last IPv4 entry in the system's interface list
// (whatever the interface, loopback included); empty until one is found, and
// kept when a later read finds none.
const char* ip_address_text();
int ipaddr_obtain();  // 0, or -1 when the interface list cannot be read
