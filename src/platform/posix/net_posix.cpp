// Network interfaces on POSIX systems.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/platform.h"

namespace nerio::platform {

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

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"

namespace nerio::platform {

base::Error probeListen(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New(base::format("listen tcp %s:%d: socket: %s", host, port, std::strerror(errno)));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  base::Error err;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    std::string why = std::strerror(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    err = base::Error::New(base::format("listen tcp %s:%d: bind: %s", host, port, why));
  }
  close(fd);
  return err;
}

}  // namespace nerio::platform
