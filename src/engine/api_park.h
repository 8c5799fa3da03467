// The local API's connections between their requests. A connection that
// waits for its next request, or for the rest of one, is parked here: one
// thread watches them all and hands a connection back to the server's
// workers once a whole request has come. A worker is then never held by a
// client that sends nothing, and the server's threads stay as many however
// many connections are open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "platform/poller.h"

namespace nerio::engine {

// Whether `bytes`, the start of what a client sent on a connection, hold a
// request that the server can serve without waiting for more: the request
// line and the headers, and for the methods whose body the server reads
// (POST, PUT, PATCH, DELETE, PRI) the body as its Content-Length or its
// chunks frame it. A request whose client waits for "100 Continue" before
// it sends the body, or whose framing the server will refuse at once, is
// whole with its head. The server parses the request itself: this only
// says when to hand it over, and a wrong guess costs a wait, never an
// answer.
bool wholeRequest(std::string_view bytes);

using SteadyTime = std::chrono::steady_clock::time_point;

// One connection: owned by one thread at a time, a worker while it serves
// a request, the park while it waits.
struct Conn {
  Conn(int64_t socket, size_t requests) : sock(socket), requestsLeft(requests) {}
  ~Conn();  // closes the socket
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // What has come and the server has not read yet.
  std::string_view pending() const { return std::string_view(in).substr(taken); }
  // Reads what has come, without waiting, until `cap` bytes are pending.
  void readAhead(size_t cap, SteadyTime now);
  // Whether the server should take the connection now: a whole request is
  // pending, or `cap` bytes, or the peer has closed, or the rest of a
  // request is overdue.
  bool ready(size_t cap) const { return closed || timedOut || pending().size() >= cap || wholeRequest(pending()); }
  // Forgets what the server has read.
  void dropTaken();

  int64_t sock;
  size_t requestsLeft;  // the keep-alive limit
  std::string in;
  size_t taken = 0;  // of `in`
  // The last byte came then, or the connection began to wait then.
  SteadyTime since{};
  bool closed = false;  // the peer closed, or the connection failed
  // The rest of a request did not come in time: the server's next wait
  // for bytes fails at once, as its own read time-out would have.
  bool timedOut = false;
};

struct ParkLimits {
  std::chrono::milliseconds idle{5000};  // for the first byte of the next request
  std::chrono::milliseconds read{5000};  // for the next byte of a request begun
  // Handed over with this much pending, whole or not: a request of the
  // page and any other of this size are read here whole; a larger one
  // (the body cap allows 64 KiB) a worker reads on, from a client that
  // sends it at once. Also what a flood of unfinished requests can make
  // the park hold per connection.
  size_t readAhead = 16 * 1024;
};

class ConnPark {
 public:
  // `handOver` gets each connection whose request has come (or that has
  // closed with part of one, or timed out in the middle of one): it is
  // called on the park's thread and must only queue the work.
  ConnPark(ParkLimits limits, std::function<void(std::shared_ptr<Conn>)> handOver);
  ~ConnPark();  // stop()
  ConnPark(const ConnPark&) = delete;
  ConnPark& operator=(const ConnPark&) = delete;

  const ParkLimits& limits() const { return limits_; }
  // Starts the park's thread.
  void start();
  // Parks `c` until its next request has come, or closes it when its idle
  // time runs out or the park has stopped. Any thread.
  void park(std::shared_ptr<Conn> c);
  // Closes every parked connection and ends the thread; connections parked
  // later are closed at once. Any thread but the park's own.
  void stop();
  // How many connections wait here now.
  size_t parked();

 private:
  void loop();

  const ParkLimits limits_;
  const std::function<void(std::shared_ptr<Conn>)> handOver_;
  platform::ReadPoller poller_;
  std::thread thread_;  // the poller's loop; joined by stop()
  base::Mutex mu_;
  std::vector<std::shared_ptr<Conn>> arriving_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  size_t count_ GUARDED_BY(mu_) = 0;  // parked and arriving
};

}  // namespace nerio::engine
