// Many sockets watched for something to read by one thread: a server's
// idle connections, parked between their requests, cost no thread each,
// and a wait costs in proportion to the sockets that are ready, not to
// those watched (where the system allows it).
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

// One thread adds, removes and waits; any thread may wake it.
class ReadPoller {
 public:
  ReadPoller();
  ~ReadPoller();
  ReadPoller(const ReadPoller&) = delete;
  ReadPoller& operator=(const ReadPoller&) = delete;

  // False when the poller could not be made: add() then fails, and a wait
  // only waits out its time.
  bool ok() const;
  // Ends the wait() in progress at once, or else the next one; wakes that
  // come while nobody waits count as one. Any thread may call it.
  void wake();
  // Watches `sock` for bytes to read, a hang-up or an error, until
  // remove(); false when it cannot.
  bool add(int64_t sock);
  // Stops watching `sock`; before the socket is closed.
  void remove(int64_t sock);
  // Waits at most `timeoutMs` (-1: without a limit) until a watched socket
  // is ready, or wake() is called. `ready` gets the sockets found ready
  // (and only they). Returns how many: 0 after a time-out or a wake, -1 on
  // an error of the wait itself.
  int wait(std::vector<int64_t>& ready, int timeoutMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nerio::platform
