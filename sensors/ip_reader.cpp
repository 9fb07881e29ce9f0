#include "sensors/ip_reader.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "common/c_handles.h"
#include "modules/logger/mylog.h"

namespace {
char s_ip_address[16] = "";  // heartbeat thread only
}  // namespace

const char* ip_address_text() { return s_ip_address; }

int ipaddr_obtain() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    my_zlog_error("getifaddrs() error");
    return -1;
  }
  c_handle<ifaddrs, freeifaddrs> owner(list);
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    inet_ntop(AF_INET, &in->sin_addr, s_ip_address, sizeof s_ip_address);
  }
  return 0;
}
