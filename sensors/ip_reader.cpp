// Placeholder until the heartbeat lands.
#include "sensors/ip_reader.h"

char g_ip_address[16] = "";
int ipaddr_obtain() { return -1; }
