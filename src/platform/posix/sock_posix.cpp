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
#include "platform/connect_native.h"
#include "platform/sock.h"

namespace nerio::platform {

// Each call here narrows the int64_t handle to the int descriptor that POSIX uses and makes the
// system call on it. The two probes turn their text into an address with native::literal, try it
// on a temporary socket and close that socket on success and failure alike. The waits and
// transfers work on a socket the caller owns, which stays open until closeSocket.
base::Error probeUdp(const std::string& ip, int port) {
  native::Addr a;
  if (!native::literal(ip, static_cast<uint16_t>(port), a))
    return base::Error::make(base::format("dial udp %s:%d: not an IP address", ip, port));
  int fd = socket(native::family(a), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::make(base::format("dial udp %s:%d: socket: %s", ip, port, std::strerror(errno)));
  base::Error err;
  // Connecting a datagram socket only fixes its peer and needs a route to it, so a missing route
  // shows up here. The error text is built before close(), which could change errno.
  if (connect(fd, reinterpret_cast<const sockaddr*>(a.bytes), static_cast<socklen_t>(a.len)) != 0)
    err = base::Error::make(base::format("dial udp %s:%d: connect: %s", ip, port, std::strerror(errno)));
  close(fd);
  return err;
}

bool socketConnected(int64_t sock) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Fails while a connect is still under way, as there is no peer yet.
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
  native::Addr a;
  // A name or a typing error must not quietly become "every address".
  if (!native::literal(host, static_cast<uint16_t>(port), a))
    return base::Error::make(base::format("listen tcp %s:%d: not an IP address", host, port));
  int fd = socket(native::family(a), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::make(base::format("listen tcp %s:%d: socket: %s", host, port, std::strerror(errno)));
  prepareListenSocket(fd);
  base::Error err;
  // On Linux two sockets with SO_REUSEADDR can both bind a port while neither listens, so only
  // listen() settles whether it is free. It runs only after a successful bind, and errno belongs
  // to whichever call failed.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(a.bytes), static_cast<socklen_t>(a.len)) != 0 || listen(fd, 1) != 0) {
    std::string why = std::strerror(errno);
    // Turns "Address already in use" into "address already in use"; the cast keeps tolower()
    // defined for bytes above 127.
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    err = base::Error::make(base::format("listen tcp %s:%d: bind: %s", host, port, why));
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
    // On time-out or error the flags are all cleared, so results from an earlier call with the
    // same vector do not linger.
    short r = n > 0 ? fds[i].revents : 0;
    socks[i].readable = (r & POLLIN) != 0;
    socks[i].writable = (r & POLLOUT) != 0;
    socks[i].failed = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return n;
}

int waitSocket(int64_t sock, bool write, int timeoutMs) {
  pollfd p{static_cast<int>(sock), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int n;
  do n = poll(&p, 1, timeoutMs);
  while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

int64_t socketRecv(int64_t sock, char* buf, size_t len) {
  ssize_t n;
  do n = recv(static_cast<int>(sock), buf, len, 0);
  while (n < 0 && errno == EINTR);
  return n;
}

int64_t socketSend(int64_t sock, const char* buf, size_t len) {
  ssize_t n;
  // With MSG_NOSIGNAL a closed peer gives -1 and EPIPE. The count may be less than len, and the
  // caller sends the rest.
  do n = send(static_cast<int>(sock), buf, len, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n;
}

void socketEnd(int64_t sock, bool local, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  ip.clear();
  port = 0;
  if ((local ? getsockname(static_cast<int>(sock), sa, &len) : getpeername(static_cast<int>(sock), sa, &len)) != 0) return;
  ip = socketAddressIP(sa);
  port = socketAddressPort(sa);
}

void closeSocket(int64_t sock) {
  // shutdown() ends the connection itself, even if another descriptor still refers to it; close()
  // alone would only drop this one.
  shutdown(static_cast<int>(sock), SHUT_RDWR);
  close(static_cast<int>(sock));
}

}  // namespace nerio::platform
