// The system's side of the loopback helpers on Windows (Winsock). Errors
// read as Go prints them there: "connectex: " and the system's message.
#include <algorithm>
#include <climits>
#include <type_traits>

#include "doubles/core/loopback.h"
#include "platform/sock.h"
#include "platform/windows/wide.h"

namespace nerio::doubles {

// The code below passes Socket to Winsock calls and returns SOCKET values as Socket. The build
// stops here if the two types ever differ, before a handle could be narrowed or change sign.
static_assert(std::is_same_v<Socket, SOCKET>, "loopback_socket.h spells SOCKET");

namespace {

using Clock = std::chrono::steady_clock;
namespace win = platform::win;

// Fills `ss` from a numeric address; false when `host` is not one.
bool numericAddr(const std::string& host, int port, sockaddr_storage& ss, int& len) {
  // Clears the fields that inet_pton does not write, such as the IPv6 scope, before either view of
  // the storage is filled.
  ss = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<u_short>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<u_short>(port));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Sockets are inheritable by default: a child process the test starts
// meanwhile would hold our connections open.
SOCKET openStream(int family) {
  return WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

// Also serves the lookup failures in dialTcp, since getaddrinfo on Windows returns codes from the
// same numbering as WSAGetLastError.
std::string wsaText(int code) { return win::errorText(static_cast<DWORD>(code)); }

// One non-blocking connect bounded by `deadline`; the Winsock error on
// failure, WSAETIMEDOUT when the deadline passed.
int connectOne(SOCKET s, const sockaddr* sa, int len, Clock::time_point deadline) {
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  if (connect(s, sa, len) != 0) {
    int e = WSAGetLastError();
    // WSAEWOULDBLOCK is how Winsock says that a non-blocking connect is under way; another code is
    // a final failure.
    if (e != WSAEWOULDBLOCK) return e;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return WSAETIMEDOUT;
      // select overwrites the sets with its results, so they are built anew on each pass.
      fd_set wr, ex;
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      FD_SET(s, &wr);
      FD_SET(s, &ex);  // where Winsock reports a failed connect
      // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
      timeval tv{static_cast<long>(left / 1000), static_cast<long>(left % 1000) * 1000};
      // Winsock ignores the first argument. A result of 0 goes round again, and the check at the
      // top of the loop then decides whether the deadline has passed.
      int n = select(0, nullptr, &wr, &ex, &tv);
      if (n < 0) return WSAGetLastError();
      if (n > 0) break;
    }
    int err = 0;
    int el = sizeof err;
    // Either set can end the wait, so the outcome is read from SO_ERROR instead of from the set
    // that was marked.
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &el);
    if (err != 0) return err;
  }
  nonBlocking = 0;
  // sendAll and receiveUntilClosed expect a blocking socket, so success puts that mode back. On
  // failure dialTcp closes the socket, and its mode no longer matters.
  ioctlsocket(s, FIONBIO, &nonBlocking);
  return 0;
}

}  // namespace

// The caller owns the socket only on success; a bind or listen that fails closes it first. The
// error text names the step that failed, after the address.
base::Result<Socket> listenTcp(const std::string& host, int port, int backlog) {
  // Comes before the first socket call, since Winsock calls fail until the library has been
  // started in the process.
  win::ensureWinsock();
  std::string where = "listen tcp " + joinHostPort(host, port) + ": ";
  sockaddr_storage ss;
  int len = 0;
  // The range check runs before the port is cut to 16 bits, where 65537 would turn into 1.
  if (port < 0 || port > 65535 || !numericAddr(host, port, ss, len))
    return {kNoSocket, base::Error::make(where + "invalid address")};
  SOCKET s = openStream(ss.ss_family);
  if (s == INVALID_SOCKET) return {kNoSocket, base::Error::make(where + "socket: " + wsaText(WSAGetLastError()))};
  // SO_REUSEADDR would let a second listener take the port over here;
  // the platform's listening options refuse that.
  platform::prepareListenSocket(static_cast<int64_t>(s));
  // Winsock limits an IPv6 socket to IPv6 by default; setting it here states the behaviour
  // outright, the same as on POSIX.
  DWORD one = 1;
  if (ss.ss_family == AF_INET6)
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // The code is read before closesocket, which may set a new one.
    int e = WSAGetLastError();
    closesocket(s);
    return {kNoSocket, base::Error::make(where + "bind: " + wsaText(e))};
  }
  if (listen(s, backlog) != 0) {
    int e = WSAGetLastError();
    closesocket(s);
    return {kNoSocket, base::Error::make(where + "listen: " + wsaText(e))};
  }
  return {s, {}};
}

// Returns the port in host byte order; after a listen on port 0 this is the number the system
// picked.
int localPort(Socket s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// Tries the addresses in the order the lookup gave them, under one deadline that starts before the
// lookup. The first that connects wins and passes to the caller; the socket of each failed attempt
// is closed before the next.
base::Result<Socket> dialTcp(const std::string& host, int port, std::chrono::milliseconds limit) {
  win::ensureWinsock();
  std::string where = "dial tcp " + joinHostPort(host, port) + ": ";
  auto deadline = Clock::now() + limit;
  if (port <= 0 || port > 65535) return {kNoSocket, base::Error::make(where + "invalid port")};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int g = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); g != 0)
    return {kNoSocket, base::Error::make(where + "lookup " + host + ": " + wsaText(g))};
  // Stands if the loop records no other error; otherwise the last address tried decides the text.
  int lastErr = WSAECONNREFUSED;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SOCKET s = openStream(ai->ai_family);
    if (s == INVALID_SOCKET) {
      lastErr = WSAGetLastError();
      continue;
    }
    int err = connectOne(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen), deadline);
    if (err == 0) {
      freeaddrinfo(res);
      DWORD one = 1;
      // Small writes then go out at once, without Nagle's wait for an acknowledgement.
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      return {s, {}};
    }
    closesocket(s);
    lastErr = err;
  }
  freeaddrinfo(res);
  // A time-out gets fixed words instead of the system's message. It covers both connectOne's own
  // deadline and a time-out that Winsock itself reports.
  if (lastErr == WSAETIMEDOUT) return {kNoSocket, base::Error::make(where + "i/o timeout")};
  return {kNoSocket, base::Error::make(where + "connectex: " + wsaText(lastErr))};
}

// select bounds the wait, since accept has no time limit of its own. The accepted socket belongs
// to the caller, and the listener stays open.
base::Result<Socket> acceptTcp(Socket listener, std::chrono::milliseconds limit) {
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(listener, &rd);
  // For a limit of 2300 ms this gives 2 s and 300000 µs.
  timeval tv{static_cast<long>(limit.count() / 1000), static_cast<long>((limit.count() % 1000) * 1000)};
  if (select(0, &rd, nullptr, nullptr, &tv) <= 0) return {kNoSocket, base::Error::make("accept: nobody came")};
  SOCKET s = accept(listener, nullptr, nullptr);
  if (s == INVALID_SOCKET) return {kNoSocket, base::Error::make("accept: " + wsaText(WSAGetLastError()))};
  return {s, {}};
}

void closeSocket(Socket s) { closesocket(s); }

bool sendAll(Socket s, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // send takes its length as an int, so a larger buffer goes in pieces: of 3221225472 bytes the
    // first call offers 2147483647, and the loop sends the rest.
    int w = send(s, p, static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Collects until the peer closes, an error occurs or the limit passes, and returns what has
// arrived in each case, possibly an empty string. The limit covers the whole call, so a peer that
// keeps sending does not extend it.
std::string receiveUntilClosed(Socket s, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(s, &rd);
    timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    // Waiting here first keeps recv, which has no time limit of its own on this socket, from
    // blocking past the deadline.
    if (select(0, &rd, nullptr, nullptr, &tv) <= 0) break;
    int n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    // Appends by count, so zero bytes in the data are kept.
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace nerio::doubles
