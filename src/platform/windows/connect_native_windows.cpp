// The measurement's sockets on Windows. The wake-up signal is a UDP socket
// on loopback that sends to itself: select() waits on sockets only.
#include "platform/connect_native.h"

#include <cstring>

#include "platform/windows/wide.h"

namespace nerio::platform::native {

static_assert(sizeof(Addr::bytes) >= sizeof(sockaddr_storage));

std::vector<Addr> lookup(const std::string& name) {
  win::ensureWinsock();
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
  win::ensureWinsock();
  int family = reinterpret_cast<const sockaddr*>(a.bytes)->sa_family;
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    int e = WSAGetLastError();
    exhausted = e == WSAEMFILE || e == WSAENOBUFS;
    return kNoSocket;
  }
  exhausted = false;
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  return static_cast<int64_t>(s);
}

Connect startConnect(int64_t sock, const Addr& a) {
  if (connect(static_cast<SOCKET>(sock), reinterpret_cast<const sockaddr*>(a.bytes), a.len) == 0) return Connect::Done;
  return WSAGetLastError() == WSAEWOULDBLOCK ? Connect::Pending : Connect::Failed;
}

int connectError(int64_t sock) {
  int soerr = 0;
  int len = sizeof soerr;
  if (getsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0)
    return WSAGetLastError();
  return soerr;
}

void closeSocket(int64_t sock) { closesocket(static_cast<SOCKET>(sock)); }

Waker::Waker() {
  win::ensureWinsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  u_long nonBlocking = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    closesocket(s);
    return;
  }
  readSide_ = writeSide_ = static_cast<int64_t>(s);
}

Waker::~Waker() {
  if (readSide_ != kNoSocket) closesocket(static_cast<SOCKET>(readSide_));
}

void Waker::wake() {
  char b = 1;
  send(static_cast<SOCKET>(writeSide_), &b, 1, 0);
}

void Waker::drain() {
  char buf[256];
  while (recv(static_cast<SOCKET>(readSide_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace nerio::platform::native
