// The measurement's sockets on Windows. The wake-up signal is a UDP socket
// on loopback that sends to itself: select() waits on sockets only.
#include "platform/connect_native.h"

#include <cstring>

#include "platform/windows/wide.h"

namespace nerio::platform::native {

// Gives the connect code non-blocking TCP sockets, passed around as int64_t, and a wake-up signal
// that select() can watch. A socket goes from openStream to startConnect; if that answers Pending,
// connectError tells the outcome once the socket is ready, and closeSocket ends it. A Waker holds
// one socket in both readSide_ and writeSide_, so a byte sent by wake() makes it readable until
// drain().
int64_t openStream(const Addr& a, bool& exhausted) {
  win::ensureWinsock();
  SOCKET s = WSASocketW(family(a), SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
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
  // Winsock reports a connect under way as WSAEWOULDBLOCK, where POSIX says EINPROGRESS.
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
  // Port 0 lets bind pick a free port; getsockname reads it back into a, and connecting to that
  // address makes the socket its own peer.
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
  // Reads until recv would block, so many wakes collapse into one.
  while (recv(static_cast<SOCKET>(readSide_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace nerio::platform::native
