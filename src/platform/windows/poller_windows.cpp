// The read poller on Windows: WSAPoll() over the sockets and a loopback
// UDP socket connected to itself, which wake() sends a byte to. WSAPoll
// takes any number of sockets (select() stops at FD_SETSIZE and looks each
// one up in a list), and it polls only sockets: hence a socket, not an
// event, to wake it.
#include "platform/poller.h"

#include <algorithm>

#include "platform/windows/wide.h"

namespace nerio::platform {

int64_t socketRecvNow(int64_t sock, char* buf, size_t len) {
  // A socket that polls readable has bytes, a close or an error pending:
  // its recv() returns at once.
  WSAPOLLFD p{static_cast<SOCKET>(sock), POLLRDNORM, 0};
  int ready = WSAPoll(&p, 1, 0);
  if (ready == SOCKET_ERROR) return -1;
  if (ready == 0) return kNothingYet;
  int n = recv(static_cast<SOCKET>(sock), buf, static_cast<int>(std::min<size_t>(len, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

struct ReadPoller::Impl {
  SOCKET wake = INVALID_SOCKET;
  std::vector<WSAPOLLFD> fds;  // kept between waits: a wait allocates nothing
};

ReadPoller::ReadPoller() : impl_(std::make_unique<Impl>()) {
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
  impl_->wake = s;
}

ReadPoller::~ReadPoller() {
  if (impl_->wake != INVALID_SOCKET) closesocket(impl_->wake);
}

bool ReadPoller::ok() const { return impl_->wake != INVALID_SOCKET; }

void ReadPoller::wake() {
  // When the socket's buffer is full, a wake is pending already.
  if (impl_->wake != INVALID_SOCKET) send(impl_->wake, "w", 1, 0);
}

int ReadPoller::wait(std::vector<SocketWait>& socks, int timeoutMs) {
  // WSAPoll wants at least one valid socket.
  if (!ok() && socks.empty()) {
    Sleep(static_cast<DWORD>(timeoutMs < 0 ? INFINITE : timeoutMs));
    return 0;
  }
  auto& fds = impl_->fds;
  fds.resize(socks.size() + 1);
  // Without a wake socket the first entry holds INVALID_SOCKET, which
  // WSAPoll skips as a negative value.
  fds[0] = WSAPOLLFD{impl_->wake, POLLRDNORM, 0};
  for (size_t i = 0; i < socks.size(); ++i) fds[i + 1] = WSAPOLLFD{static_cast<SOCKET>(socks[i].sock), POLLRDNORM, 0};
  int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  if (n == SOCKET_ERROR) return -1;
  if (n > 0 && fds[0].revents != 0) {
    char drain[64];
    while (recv(impl_->wake, drain, sizeof drain, 0) > 0) {
    }
  }
  int ready = 0;
  for (size_t i = 0; i < socks.size(); ++i) {
    SHORT r = n > 0 ? fds[i + 1].revents : 0;
    socks[i].readable = (r & POLLRDNORM) != 0;
    socks[i].writable = false;
    socks[i].failed = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    ready += socks[i].readable || socks[i].failed;
  }
  return ready;
}

}  // namespace nerio::platform
