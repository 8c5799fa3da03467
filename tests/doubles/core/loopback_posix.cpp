// The system's side of the loopback helpers on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "doubles/core/loopback.h"

namespace nerio::doubles {

namespace {

using Clock = std::chrono::steady_clock;

// Fills `ss` from a numeric address; false when `host` is not one.
bool numericAddr(const std::string& host, int port, sockaddr_storage& ss, socklen_t& len) {
  // inet_pton fills in just the address bytes, so zeroing first leaves the remaining fields, such
  // as the IPv6 flow label and scope, at zero rather than stack garbage.
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  // The same storage is viewed again as IPv6 once the IPv4 parse has failed. No text is valid as
  // both, so the order of the two tries does not change the result.
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// One non-blocking connect bounded by `deadline`; the errno on failure.
int connectOne(int fd, const sockaddr* sa, socklen_t len, Clock::time_point deadline) {
  // The original flags are kept so that success can hand back a socket in the mode it came with.
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(fd, sa, len);
  // EINPROGRESS means the handshake has started and must be waited for; another errno is final. A
  // connect that succeeds at once skips the wait.
  if (rc != 0 && errno != EINPROGRESS) return errno;
  if (rc != 0) {
    for (;;) {
      // The time left is worked out afresh on each pass, so a poll cut short by a signal does not
      // restart the limit. The cast drops fractions: 0.9 ms left counts as 0 and ends in
      // ETIMEDOUT.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return ETIMEDOUT;
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ETIMEDOUT;
      break;
    }
    // Writable means that the attempt has ended, not that it succeeded; SO_ERROR holds the
    // outcome, for example ECONNREFUSED.
    int err = 0;
    socklen_t el = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) return err;
  }
  // The failure returns above leave the socket non-blocking, which does no harm because dialTcp
  // closes it then.
  fcntl(fd, F_SETFL, flags);
  return 0;
}

}  // namespace

// Goes through socket, options, bind and listen in that order, and closes the descriptor on a
// failure after it was opened, so the caller owns a socket only on success. Each error starts with
// the address tried.
base::Result<Socket> listenTcp(const std::string& host, int port, int backlog) {
  std::string where = "listen tcp " + joinHostPort(host, port) + ": ";
  sockaddr_storage ss;
  socklen_t len = 0;
  // The range is checked before numericAddr narrows the port to 16 bits: 65536 would become 0
  // there and quietly ask the system for a port of its choice.
  if (port < 0 || port > 65535 || !numericAddr(host, port, ss, len))
    return {kNoSocket, base::Error::make(where + "invalid address")};
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {kNoSocket, base::Error::make(where + "socket: " + errnoText(errno))};
  int one = 1;
  // A test closes a listener and opens it again on the same port at once.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // An IPv6 listener then takes no IPv4 connections, whatever the system's default, and leaves the
  // same port number free for an IPv4 one.
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    close(fd);
    return {kNoSocket, base::Error::make(where + "bind: " + errnoText(e))};
  }
  if (listen(fd, backlog) != 0) {
    int e = errno;
    close(fd);
    return {kNoSocket, base::Error::make(where + errnoText(e))};
  }
  return {fd, {}};
}

// Asks the system rather than remembering the requested port, which is how a caller that passed
// port 0 to listenTcp learns what it was given.
int localPort(Socket fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// One deadline covers the whole call. It is set before the name lookup, so time spent there is
// taken from what the connects have left, and a slow first address leaves less for the next.
base::Result<Socket> dialTcp(const std::string& host, int port, std::chrono::milliseconds limit) {
  std::string where = "dial tcp " + joinHostPort(host, port) + ": ";
  auto deadline = Clock::now() + limit;
  if (port <= 0 || port > 65535) return {kNoSocket, base::Error::make(where + "invalid port")};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int g = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  // Lookup failures have their own set of codes, apart from errno, hence gai_strerror instead of
  // errnoText.
  if (g != 0) return {kNoSocket, base::Error::make(where + "lookup " + host + ": " + gai_strerror(g))};
  // Each failed address overwrites this, so the error returned is that of the last one tried.
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int err = connectOne(fd, ai->ai_addr, ai->ai_addrlen, deadline);
    if (err == 0) {
      // The list can be freed here because connectOne has finished with ai_addr, which points into
      // it.
      freeaddrinfo(res);
      int one = 1;
      // Turns off Nagle's algorithm, so that small writes leave at once instead of waiting for
      // earlier data to be acknowledged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return {fd, {}};
    }
    close(fd);
    lastErr = err;
  }
  freeaddrinfo(res);
  return {kNoSocket, base::Error::make(where + errnoText(lastErr))};
}

base::Result<Socket> acceptTcp(Socket listener, std::chrono::milliseconds limit) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {kNoSocket, base::Error::make("accept: nobody came")};
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return {kNoSocket, base::Error::make("accept: " + errnoText(errno))};
  return {fd, {}};
}

void closeSocket(Socket fd) { close(fd); }

// send may take less than it is offered, so the loop moves on by what was taken: of 10000 bytes, a
// first send of 4096 leaves 5904 for the next pass. With n of 0 it returns true without a call.
bool sendAll(Socket fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the test process.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A close, an error and a passed limit all end the loop alike and return the bytes gathered so
// far, so the caller cannot tell from the result which it was.
std::string receiveUntilClosed(Socket fd, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the peer's orderly close; a negative count here is an error such as a reset.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace nerio::doubles
