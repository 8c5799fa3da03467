// Small socket checks on POSIX systems.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/platform.h"

namespace nerio::platform {

base::Error probeUdp(const std::string& ip, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return base::Error::New(base::format("dial udp %s:%d: not an IP address", ip, port));
  }
  int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New(base::format("dial udp %s:%d: socket: %s", ip, port, std::strerror(errno)));
  base::Error err;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    err = base::Error::New(base::format("dial udp %s:%d: connect: %s", ip, port, std::strerror(errno)));
  close(fd);
  return err;
}

bool socketConnected(int64_t sock) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return getpeername(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&ss), &len) == 0;
}

}  // namespace nerio::platform

namespace nerio::platform {

void prepareListenSocket(int64_t sock) {
  int one = 1;
  setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void widenBacklog(int64_t sock, int backlog) {
  // Linux takes a second listen() as a new backlog.
  listen(static_cast<int>(sock), backlog);
}

}  // namespace nerio::platform
