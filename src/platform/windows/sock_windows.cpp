// Small socket checks, options and waits on Windows (Winsock).
// select() takes any number of sockets once FD_SETSIZE is raised, and unlike
// WSAPoll on older Windows it reports a failed connect.
#define FD_SETSIZE 4096
#include "platform/sock.h"

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "platform/connect_native.h"
#include "platform/windows/wide.h"

namespace nerio::platform {

namespace {
std::string wsaText(int code) { return win::errorText(static_cast<DWORD>(code)); }
}  // namespace

base::Error probeListen(const std::string& host, int port) {
  win::ensureWinsock();
  native::Addr a;
  // A name or a typing error must not quietly become "every address".
  if (!native::literal(host, static_cast<uint16_t>(port), a))
    return base::Error::make(base::format("listen tcp %s:%d: not an IP address", host, port));
  SOCKET s = WSASocketW(native::family(a), SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    return base::Error::make(base::format("listen tcp %s:%d: socket: %s", host, port, wsaText(WSAGetLastError())));
  prepareListenSocket(static_cast<int64_t>(s));
  base::Error err;
  if (::bind(s, reinterpret_cast<const sockaddr*>(a.bytes), a.len) != 0 || listen(s, 1) != 0)
    err = base::Error::make(base::format("listen tcp %s:%d: bind: %s", host, port, wsaText(WSAGetLastError())));
  closesocket(s);
  return err;
}

base::Error probeUdp(const std::string& ip, int port) {
  win::ensureWinsock();
  native::Addr a;
  if (!native::literal(ip, static_cast<uint16_t>(port), a))
    return base::Error::make(base::format("dial udp %s:%d: not an IP address", ip, port));
  SOCKET s = WSASocketW(native::family(a), SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    return base::Error::make(base::format("dial udp %s:%d: socket: %s", ip, port, wsaText(WSAGetLastError())));
  base::Error err;
  if (connect(s, reinterpret_cast<const sockaddr*>(a.bytes), a.len) != 0)
    err = base::Error::make(base::format("dial udp %s:%d: connect: %s", ip, port, wsaText(WSAGetLastError())));
  closesocket(s);
  return err;
}

bool socketConnected(int64_t sock) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  return getpeername(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&ss), &len) == 0;
}

void prepareListenSocket(int64_t sock) {
  // Windows lets a listener take over a port that another one holds when
  // either sets SO_REUSEADDR; exclusive use refuses that, and a port in
  // TIME_WAIT can still be bound again.
  BOOL one = TRUE;
  setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
             sizeof one);
}

// A second listen() on Windows keeps the first backlog; the server is built
// with the wide one from the start (CPPHTTPLIB_LISTEN_BACKLOG).
void widenBacklog(int64_t, int) {}

int waitSockets(std::vector<SocketWait>& socks, int timeoutMs) {
  // fd_set is large once FD_SETSIZE is raised: keep it off the stack.
  auto rd = std::make_unique<fd_set>(), wr = std::make_unique<fd_set>(), ex = std::make_unique<fd_set>();
  FD_ZERO(rd.get());
  FD_ZERO(wr.get());
  FD_ZERO(ex.get());
  size_t used = 0;
  for (auto& s : socks) {
    s.readable = s.writable = s.failed = false;
    if (used >= FD_SETSIZE) continue;
    auto h = static_cast<SOCKET>(s.sock);
    if (s.read) FD_SET(h, rd.get());
    if (s.write) FD_SET(h, wr.get());
    FD_SET(h, ex.get());
    ++used;
  }
  if (used == 0) {
    Sleep(static_cast<DWORD>(timeoutMs < 0 ? 0 : timeoutMs));
    return 0;
  }
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int n = select(0, rd.get(), wr.get(), ex.get(), timeoutMs < 0 ? nullptr : &tv);
  if (n <= 0) return n == SOCKET_ERROR ? -1 : 0;
  int ready = 0;
  for (auto& s : socks) {
    auto h = static_cast<SOCKET>(s.sock);
    s.readable = FD_ISSET(h, rd.get());
    s.writable = FD_ISSET(h, wr.get());
    s.failed = FD_ISSET(h, ex.get());
    ready += s.readable || s.writable || s.failed;
  }
  return ready;
}

int waitSocket(int64_t sock, bool write, int timeoutMs) {
  WSAPOLLFD p{static_cast<SOCKET>(sock), static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0};
  int n = WSAPoll(&p, 1, timeoutMs);
  return n == SOCKET_ERROR ? -1 : (n > 0 ? 1 : 0);
}

int64_t socketRecv(int64_t sock, char* buf, size_t len) {
  int n = recv(static_cast<SOCKET>(sock), buf, static_cast<int>(std::min<size_t>(len, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

int64_t socketSend(int64_t sock, const char* buf, size_t len) {
  int n = send(static_cast<SOCKET>(sock), buf, static_cast<int>(std::min<size_t>(len, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void socketEnd(int64_t sock, bool local, std::string& ip, int& port) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  ip.clear();
  port = 0;
  auto h = static_cast<SOCKET>(sock);
  if ((local ? getsockname(h, sa, &len) : getpeername(h, sa, &len)) != 0) return;
  ip = socketAddressIP(sa);
  port = socketAddressPort(sa);
}

void closeSocket(int64_t sock) {
  shutdown(static_cast<SOCKET>(sock), SD_BOTH);
  closesocket(static_cast<SOCKET>(sock));
}

}  // namespace nerio::platform
