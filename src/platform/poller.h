// Many sockets watched for something to read by one thread: a server's
// idle connections, parked between their requests, cost no thread each.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sock.h"

namespace nerio::platform {

// recv() that never waits: the bytes moved, 0 when the peer has closed,
// -1 on error, kNothingYet when no byte has come.
inline constexpr int64_t kNothingYet = -2;
int64_t socketRecvNow(int64_t sock, char* buf, size_t len);

// One waiting thread, and any number of threads that may wake it.
class ReadPoller {
 public:
  ReadPoller();
  ~ReadPoller();
  ReadPoller(const ReadPoller&) = delete;
  ReadPoller& operator=(const ReadPoller&) = delete;

  // False when the wake channel could not be made: wake() then does
  // nothing, and a wait lasts until a socket is ready or its time is up.
  bool ok() const;
  // Ends the wait() in progress at once, or else the next one; wakes that
  // come while nobody waits count as one. Any thread may call it.
  void wake();
  // Waits at most `timeoutMs` (-1: without a limit) until one of `socks`
  // has bytes to read, a hang-up or an error pending, or wake() is called.
  // Sets `readable` and `failed` of each (`read` and `write` are not
  // looked at: it always waits to read). Returns how many are set: 0 after
  // a time-out or a wake, -1 on an error of the wait itself. One thread at
  // a time.
  int wait(std::vector<SocketWait>& socks, int timeoutMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nerio::platform
