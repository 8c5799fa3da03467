// The read poller on Linux: epoll, level-triggered, with the read end of a
// pipe that wake() writes to among the watched.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "platform/poller.h"

namespace nerio::platform {

// Waits for many sockets to become readable, and lets wake() end that wait through a pipe. add()
// and remove() change the epoll set, wait() lists the ready sockets, and socketRecvNow reads
// without blocking, giving kNothingYet when no data is there. If set-up fails, ep stays -1 and
// ok() is false: add() then refuses and wait() only sleeps.
int64_t socketRecvNow(int64_t sock, char* buf, size_t len) {
  ssize_t n;
  do n = recv(static_cast<int>(sock), buf, len, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingYet;
  return n;
}

struct ReadPoller::Impl {
  int ep = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  // What one wait reports at most; a socket left over stays ready for the
  // next.
  epoll_event events[256];
};

ReadPoller::ReadPoller() : impl_(std::make_unique<Impl>()) {
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
  impl_->wakeRead = p[0];
  impl_->wakeWrite = p[1];
  impl_->ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = impl_->wakeRead;
  if (impl_->ep >= 0 && epoll_ctl(impl_->ep, EPOLL_CTL_ADD, impl_->wakeRead, &ev) != 0) {
    close(impl_->ep);
    impl_->ep = -1;
  }
}

ReadPoller::~ReadPoller() {
  for (int fd : {impl_->ep, impl_->wakeRead, impl_->wakeWrite})
    if (fd >= 0) close(fd);
}

bool ReadPoller::ok() const { return impl_->ep >= 0; }

void ReadPoller::wake() {
  if (impl_->wakeWrite < 0) return;
  // A full pipe already holds a wake.
  char b = 1;
  ssize_t n;
  do n = write(impl_->wakeWrite, &b, 1);
  while (n < 0 && errno == EINTR);
}

bool ReadPoller::add(int64_t sock) {
  if (!ok()) return false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = static_cast<int>(sock);
  return epoll_ctl(impl_->ep, EPOLL_CTL_ADD, static_cast<int>(sock), &ev) == 0;
}

void ReadPoller::remove(int64_t sock) {
  if (ok()) epoll_ctl(impl_->ep, EPOLL_CTL_DEL, static_cast<int>(sock), nullptr);
}

int ReadPoller::wait(std::vector<int64_t>& ready, int timeoutMs) {
  ready.clear();
  if (!ok()) {
    // The sleep keeps a calling loop from spinning. A negative timeout becomes one second, and 250
    // ms becomes 250000 microseconds.
    if (timeoutMs != 0) usleep(static_cast<useconds_t>(timeoutMs < 0 ? 1000000 : timeoutMs * 1000));
    return 0;
  }
  int n = epoll_wait(impl_->ep, impl_->events, static_cast<int>(std::size(impl_->events)), timeoutMs);
  // An interrupting signal looks like a timeout with nothing ready; other failures give -1.
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; ++i) {
    int fd = impl_->events[i].data.fd;
    if (fd != impl_->wakeRead) {
      ready.push_back(fd);
      continue;
    }
    char drain[64];
    // A byte left in the pipe would end the next wait at once. The read end is non-blocking, so
    // the loop stops when it is empty, and several wakes merge into one. A wake adds nothing to
    // ready, so wait() may return 0 early.
    while (read(impl_->wakeRead, drain, sizeof drain) > 0) {
    }
  }
  return static_cast<int>(ready.size());
}

}  // namespace nerio::platform
