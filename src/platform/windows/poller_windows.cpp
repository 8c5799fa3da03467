// The read poller on Windows: WSAPoll() over the sockets and a loopback
// UDP socket connected to itself, which wake() sends a byte to. WSAPoll
// takes any number of sockets (select() stops at FD_SETSIZE and looks each
// one up in a list), and it polls only sockets: hence a socket, not an
// event, to wake it. A wait looks at every socket watched; the array is
// kept between waits, and a socket leaves it by a swap with the last.
#include "platform/poller.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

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
  // The wake socket first, then the watched ones, and where each of these
  // stands: kept between waits, so that a wait allocates nothing.
  std::vector<WSAPOLLFD> fds;
  std::unordered_map<SOCKET, size_t> at;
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
  impl_->fds.push_back(WSAPOLLFD{s, POLLRDNORM, 0});
}

ReadPoller::~ReadPoller() {
  if (impl_->wake != INVALID_SOCKET) closesocket(impl_->wake);
}

bool ReadPoller::ok() const { return impl_->wake != INVALID_SOCKET; }

void ReadPoller::wake() {
  // When the socket's buffer is full, a wake is pending already.
  if (impl_->wake != INVALID_SOCKET) send(impl_->wake, "w", 1, 0);
}

bool ReadPoller::add(int64_t sock) {
  const SOCKET s = static_cast<SOCKET>(sock);
  if (!ok() || impl_->at.count(s)) return false;
  impl_->at.emplace(s, impl_->fds.size());
  impl_->fds.push_back(WSAPOLLFD{s, POLLRDNORM, 0});
  return true;
}

void ReadPoller::remove(int64_t sock) {
  auto it = impl_->at.find(static_cast<SOCKET>(sock));
  if (it == impl_->at.end()) return;
  auto& fds = impl_->fds;
  const size_t i = it->second;
  impl_->at.erase(it);
  if (i + 1 < fds.size()) {
    fds[i] = fds.back();
    impl_->at[fds[i].fd] = i;
  }
  fds.pop_back();
}

int ReadPoller::wait(std::vector<int64_t>& ready, int timeoutMs) {
  ready.clear();
  // WSAPoll wants at least one valid socket.
  if (!ok()) {
    Sleep(static_cast<DWORD>(timeoutMs < 0 ? INFINITE : timeoutMs));
    return 0;
  }
  auto& fds = impl_->fds;
  int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  if (n == SOCKET_ERROR) return -1;
  if (n == 0) return 0;
  if (fds[0].revents != 0) {
    char drain[64];
    while (recv(impl_->wake, drain, sizeof drain, 0) > 0) {
    }
  }
  for (size_t i = 1; i < fds.size(); ++i)
    if ((fds[i].revents & (POLLRDNORM | POLLERR | POLLHUP | POLLNVAL)) != 0) ready.push_back(static_cast<int64_t>(fds[i].fd));
  return static_cast<int>(ready.size());
}

}  // namespace nerio::platform
