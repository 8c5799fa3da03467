// The measurement's sockets on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/connect_native.h"

namespace nerio::platform::native {

static_assert(sizeof(Addr::bytes) >= sizeof(sockaddr_storage));

std::vector<Addr> lookup(const std::string& name) {
  std::vector<Addr> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(Addr::bytes)) continue;
    Addr x;
    std::memcpy(x.bytes, a->ai_addr, a->ai_addrlen);
    x.len = static_cast<int>(a->ai_addrlen);
    out.push_back(x);
  }
  freeaddrinfo(res);
  return out;
}

bool literal(const std::string& text, uint16_t port, Addr& out) {
  std::string host = text;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out = Addr{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(out.bytes);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.len = sizeof(sockaddr_in);
    return true;
  }
  out = Addr{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out.bytes);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.len = sizeof(sockaddr_in6);
    return true;
  }
  out = Addr{};
  return false;
}

void setPort(Addr& a, uint16_t port) {
  auto* sa = reinterpret_cast<sockaddr*>(a.bytes);
  if (sa->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(a.bytes)->sin_port = htons(port);
  else reinterpret_cast<sockaddr_in6*>(a.bytes)->sin6_port = htons(port);
}

int64_t openStream(const Addr& a, bool& exhausted) {
  int family = reinterpret_cast<const sockaddr*>(a.bytes)->sa_family;
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  exhausted = fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
  return fd < 0 ? kNoSocket : fd;
}

Connect startConnect(int64_t sock, const Addr& a) {
  if (connect(static_cast<int>(sock), reinterpret_cast<const sockaddr*>(a.bytes), static_cast<socklen_t>(a.len)) == 0)
    return Connect::Done;
  return errno == EINPROGRESS ? Connect::Pending : Connect::Failed;
}

int connectError(int64_t sock) {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (getsockopt(static_cast<int>(sock), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return errno;
  return soerr;
}

void closeSocket(int64_t sock) { close(static_cast<int>(sock)); }

Waker::Waker() {
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
  readSide_ = p[0];
  writeSide_ = p[1];
}

Waker::~Waker() {
  if (readSide_ != kNoSocket) close(static_cast<int>(readSide_));
  if (writeSide_ != kNoSocket) close(static_cast<int>(writeSide_));
}

void Waker::wake() {
  char b = 1;
  // The pipe is non-blocking: a full pipe already wakes the waiter.
  [[maybe_unused]] ssize_t n = write(static_cast<int>(writeSide_), &b, 1);
}

void Waker::drain() {
  char buf[256];
  while (read(static_cast<int>(readSide_), buf, sizeof buf) > 0) {
  }
}

}  // namespace nerio::platform::native
