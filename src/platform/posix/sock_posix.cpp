// Small socket checks, options and waits on POSIX systems.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/sock.h"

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


void prepareListenSocket(int64_t sock) {
  int one = 1;
  setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void widenBacklog(int64_t sock, int backlog) {
  // Linux takes a second listen() as a new backlog.
  listen(static_cast<int>(sock), backlog);
}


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

int waitSockets(std::vector<SocketWait>& socks, int timeoutMs) {
  std::vector<pollfd> fds(socks.size());
  for (size_t i = 0; i < socks.size(); ++i) {
    fds[i].fd = static_cast<int>(socks[i].sock);
    fds[i].events = static_cast<short>((socks[i].read ? POLLIN : 0) | (socks[i].write ? POLLOUT : 0));
  }
  int n = poll(fds.data(), fds.size(), timeoutMs);
  for (size_t i = 0; i < socks.size(); ++i) {
    short r = n > 0 ? fds[i].revents : 0;
    socks[i].readable = (r & POLLIN) != 0;
    socks[i].writable = (r & POLLOUT) != 0;
    socks[i].failed = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return n;
}

std::string socketAddressIP(const void* sockaddr) {
  const auto* sa = static_cast<const struct sockaddr*>(sockaddr);
  char buf[INET6_ADDRSTRLEN] = {0};
  const void* src = nullptr;
  if (sa->sa_family == AF_INET) src = &static_cast<const sockaddr_in*>(sockaddr)->sin_addr;
  if (sa->sa_family == AF_INET6) src = &static_cast<const sockaddr_in6*>(sockaddr)->sin6_addr;
  if (!src || !inet_ntop(sa->sa_family, src, buf, sizeof buf)) return "";
  return buf;
}

}  // namespace nerio::platform
