// Socket addresses, the same on every system once its headers are in.
#include <cstring>

#include "base/ip.h"
#include "platform/connect_native.h"
#include "platform/sock.h"
#include "socket_headers.h"

namespace nerio::platform {

namespace native {

// Builds, reads and changes socket addresses kept as raw bytes in an Addr, with the family field
// deciding which sockaddr layout applies. Addresses come from a name through lookup or from
// numeric text through literal; lookup leaves the port at 0, so setPort has to follow before
// connecting. The assertion keeps the buffer large enough for every family's layout.
static_assert(sizeof(Addr::bytes) >= sizeof(sockaddr_storage));

std::vector<Addr> lookup(const std::string& name) {
  socketsReady();
  std::vector<Addr> out;
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    // The length check keeps the memcpy below within x.bytes.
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
  // Reset first, so text that does not parse leaves no earlier address behind.
  out = Addr{};
  auto ip = base::parseIP(base::withoutBrackets(text));
  if (!ip.ok()) return false;
  auto* sa = reinterpret_cast<sockaddr*>(out.bytes);
  if (ip.val.v6) {
    sa->sa_family = AF_INET6;
    std::memcpy(&reinterpret_cast<sockaddr_in6*>(out.bytes)->sin6_addr, ip.val.bytes.data(), 16);
    out.len = sizeof(sockaddr_in6);
  } else {
    sa->sa_family = AF_INET;
    std::memcpy(&reinterpret_cast<sockaddr_in*>(out.bytes)->sin_addr, ip.val.bytes.data(), 4);
    out.len = sizeof(sockaddr_in);
  }
  // Must come after the family is set, since setPort picks the port field by it.
  setPort(out, port);
  return true;
}

// Any family but AF_INET is treated as IPv6, so the address must already be filled in. Port 8080
// (0x1F90) is stored as the bytes 1F 90.
void setPort(Addr& a, uint16_t port) {
  auto* sa = reinterpret_cast<sockaddr*>(a.bytes);
  if (sa->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(a.bytes)->sin_port = htons(port);
  else reinterpret_cast<sockaddr_in6*>(a.bytes)->sin6_port = htons(port);
}

int family(const Addr& a) { return reinterpret_cast<const sockaddr*>(a.bytes)->sa_family; }

}  // namespace native

std::string socketAddressIP(const void* sockaddr) {
  // The parameter hides the type of the same name, hence "struct".
  const auto* sa = static_cast<const struct sockaddr*>(sockaddr);
  char buf[INET6_ADDRSTRLEN] = {0};
  const void* src = nullptr;
  if (sa->sa_family == AF_INET) src = &static_cast<const sockaddr_in*>(sockaddr)->sin_addr;
  if (sa->sa_family == AF_INET6) src = &static_cast<const sockaddr_in6*>(sockaddr)->sin6_addr;
  if (!src || !inet_ntop(sa->sa_family, src, buf, sizeof buf)) return "";
  return buf;
}

int socketAddressPort(const void* sockaddr) {
  const auto* sa = static_cast<const struct sockaddr*>(sockaddr);
  if (sa->sa_family == AF_INET) return ntohs(static_cast<const sockaddr_in*>(sockaddr)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(static_cast<const sockaddr_in6*>(sockaddr)->sin6_port);
  return 0;
}

}  // namespace nerio::platform
