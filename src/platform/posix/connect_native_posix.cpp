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

// Starts TCP connects that don't block, reports how they ended, and lets a wait on them be
// interrupted through a pipe. A socket goes from openStream to startConnect; after Pending,
// connectError gives the outcome once the caller's wait finds the socket writable, and closeSocket
// releases it.
int64_t openStream(const Addr& a, bool& exhausted) {
  int fd = socket(family(a), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
  // Reading SO_ERROR also clears it, so a second call would return 0 for a connect that failed.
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
  // Reads until the pipe is empty, so many wakes count as one: 300 pending bytes take reads of 256
  // and 44, then a failing read ends the loop.
  while (read(static_cast<int>(readSide_), buf, sizeof buf) > 0) {
  }
}

}  // namespace nerio::platform::native
