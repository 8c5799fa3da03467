// Network interfaces on POSIX systems.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/net.h"

namespace nerio::platform {

// Folds the list from getifaddrs, where an interface can appear once per address, into one
// Interface per name with its IPv4 addresses and masks; if the call fails, the result is empty.
std::vector<Interface> interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    Interface* it = nullptr;
    for (auto& x : out)
      if (x.name == a->ifa_name) it = &x;
    if (!it) {
      out.push_back(Interface{});
      it = &out.back();
      it->name = a->ifa_name;
      it->up = (a->ifa_flags & IFF_UP) != 0;
      it->loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    }
    // The skip comes after the interface is recorded, so one without IPv4 is still listed, with an
    // empty v4.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask) continue;
    IPv4Net n{};
    std::memcpy(n.ip, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    std::memcpy(n.mask, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
    it->v4.push_back(n);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace nerio::platform
