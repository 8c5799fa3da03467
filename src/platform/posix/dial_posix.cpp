// TCP connects with a time-out on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/dial.h"

namespace nerio::platform {

// Tries the resolved addresses in order until one accepts, then closes that connection and returns
// no error. Each connect is non-blocking and waited for with poll, against one deadline shared by
// all addresses. If none accepts, the error describes the last address that got a socket.
// lookupHost runs the resolver alone and opens no socket.
base::Error dialTcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string ps = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), ps.c_str(), &hints, &res); rc != 0)
    return base::Error::make(base::format("dial tcp %s:%d: %s", host, port, gai_strerror(rc)));
  base::Error err = base::Error::make(base::format("dial tcp %s:%d: no address", host, port));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // With 3000 ms and a first address refused after 1000, the second gets at most 2000. Past
      // the deadline the wait is 0, since a negative one would have no limit.
      rc = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (rc == 0) {
        close(fd);
        err = base::Error::make(base::format("dial tcp %s:%d: i/o timeout", host, port));
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // A refused connect also ends the poll, so SO_ERROR decides; its code goes into errno for
      // the message below.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc == 0) {
      close(fd);
      freeaddrinfo(res);
      return {};
    }
    // Built before close(), which may overwrite errno.
    err = base::Error::make(base::format("dial tcp %s:%d: connect: %s", host, port, std::strerror(errno)));
    close(fd);
  }
  freeaddrinfo(res);
  return err;
}

base::Error lookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    return base::Error::make(base::format("lookup %s: %s", host, gai_strerror(rc)));
  freeaddrinfo(res);
  return {};
}

}  // namespace nerio::platform
