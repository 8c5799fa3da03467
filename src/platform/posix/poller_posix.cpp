// The read poller on POSIX systems: poll() over the sockets and the read
// end of a pipe that wake() writes to.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/poller.h"

namespace nerio::platform {

int64_t socketRecvNow(int64_t sock, char* buf, size_t len) {
  ssize_t n;
  do n = recv(static_cast<int>(sock), buf, len, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingYet;
  return n;
}

struct ReadPoller::Impl {
  int wakeRead = -1;
  int wakeWrite = -1;
  std::vector<pollfd> fds;  // kept between waits: a wait allocates nothing
};

ReadPoller::ReadPoller() : impl_(std::make_unique<Impl>()) {
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    impl_->wakeRead = p[0];
    impl_->wakeWrite = p[1];
  }
}

ReadPoller::~ReadPoller() {
  if (impl_->wakeRead >= 0) close(impl_->wakeRead);
  if (impl_->wakeWrite >= 0) close(impl_->wakeWrite);
}

bool ReadPoller::ok() const { return impl_->wakeRead >= 0; }

void ReadPoller::wake() {
  if (impl_->wakeWrite < 0) return;
  // A full pipe already holds a wake.
  char b = 1;
  ssize_t n;
  do n = write(impl_->wakeWrite, &b, 1);
  while (n < 0 && errno == EINTR);
}

int ReadPoller::wait(std::vector<SocketWait>& socks, int timeoutMs) {
  auto& fds = impl_->fds;
  fds.resize(socks.size() + 1);
  fds[0] = pollfd{impl_->wakeRead, POLLIN, 0};
  for (size_t i = 0; i < socks.size(); ++i) fds[i + 1] = pollfd{static_cast<int>(socks[i].sock), POLLIN, 0};
  int n = poll(fds.data(), fds.size(), timeoutMs);
  if (n < 0 && errno != EINTR) return -1;
  if (n > 0 && fds[0].revents != 0) {
    char drain[64];
    while (read(impl_->wakeRead, drain, sizeof drain) > 0) {
    }
  }
  int ready = 0;
  for (size_t i = 0; i < socks.size(); ++i) {
    short r = n > 0 ? fds[i + 1].revents : 0;
    socks[i].readable = (r & POLLIN) != 0;
    socks[i].writable = false;
    socks[i].failed = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    ready += socks[i].readable || socks[i].failed;
  }
  return ready;
}

}  // namespace nerio::platform
