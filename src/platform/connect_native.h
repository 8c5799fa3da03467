// What the connect-time measurement needs of the system's sockets, and
// nothing more: addresses, non-blocking connects and a wake-up signal for
// the waiting thread. Internal to this layer; the engine uses measure.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nerio::platform::native {

// One IPv4 or IPv6 socket address, stored as the system lays it out.
struct Addr {
  alignas(8) unsigned char bytes[128] = {};
  int len = 0;
};

// Every IPv4 and IPv6 address of a host name (blocking; the system's
// resolver); empty when it does not resolve.
std::vector<Addr> lookup(const std::string& name);
// A literal address (brackets around IPv6 allowed) with the port set.
bool literal(const std::string& host, uint16_t port, Addr& out);
void setPort(Addr& a, uint16_t port);
// AF_INET or AF_INET6.
int family(const Addr& a);

constexpr int64_t kNoSocket = -1;
// A non-blocking stream socket for the address's family. kNoSocket with
// `exhausted` set when the system has no descriptor or memory left, so the
// caller may try again once others close.
int64_t openStream(const Addr& a, bool& exhausted);
enum class Connect { Done, Pending, Failed };
Connect startConnect(int64_t sock, const Addr& a);
// The outcome of a pending connect that the wait reported: 0 when it is
// made, else the system's error.
int connectError(int64_t sock);
void closeSocket(int64_t sock);

// Wakes a thread waiting on its socket from any other thread.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return readSide_ != kNoSocket; }
  // What the waiting thread waits on for reading.
  int64_t readSide() const { return readSide_; }
  // Never blocks; several wakes may read as one.
  void wake();
  // Takes every pending wake.
  void drain();

 private:
  int64_t readSide_ = kNoSocket;
  int64_t writeSide_ = kNoSocket;
};

}  // namespace nerio::platform::native
