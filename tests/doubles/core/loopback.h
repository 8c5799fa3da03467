// TCP helpers shared by the stand-in core and the tests that drive it:
// listening, dialling with a time-out, waiting for a port, listeners that
// never answer. The same on every system; the system's own side is in
// loopback_posix.cpp or loopback_windows.cpp.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
// Socket and kNoSocket, from the folder of this system (posix/, windows/).
#include "loopback_socket.h"

namespace nerio::doubles {

// A listening TCP socket on `host` (an IPv4 or IPv6 literal) and `port`
// (0: the system chooses) whose accept queue holds `backlog` connections
// (Linux lets one more in). Returns the socket, or an error such as
// "listen tcp 127.0.0.1:10808: bind: address already in use".
base::Result<Socket> listenTcp(const std::string& host, int port, int backlog = 128);

// The local port a socket is bound to; 0 on failure.
int localPort(Socket s);

// Connects to `host`:`port` (a literal or a name; every address tried in
// turn) within `limit`. Returns a blocking socket, or an error such as
// "dial tcp 127.0.0.2:443: connection refused" (in the system's words).
base::Result<Socket> dialTcp(const std::string& host, int port, std::chrono::milliseconds limit);

// Takes the next connection of a listening socket within `limit`.
base::Result<Socket> acceptTcp(Socket listener, std::chrono::milliseconds limit);

void closeSocket(Socket s);

// A port of `host` that was free a moment ago; 0 when none could be had.
// It is drawn at random below every system's ephemeral range (Linux's
// 32768+, Windows' 49152+), so that neither the outgoing connections nor
// the listeners that other tests running in parallel get from the system
// can take it before its user binds it. It is leased for ten minutes to
// this caller: no other test process, nor this one, is given it meanwhile.
int freePort(const std::string& host = "127.0.0.1");
// `n` different ports of `host` that were free a moment ago.
std::vector<int> freePorts(int n, const std::string& host = "127.0.0.1");

// Whether `host`:`port` accepts a TCP connection before `limit` passes.
bool waitForPort(const std::string& host, int port, std::chrono::milliseconds limit);

// Writes the whole buffer to a blocking socket; false on error.
bool sendAll(Socket s, const void* data, size_t n);
// Everything the peer sends until it closes the connection or `limit`
// passes, whichever comes first.
std::string receiveUntilClosed(Socket s, std::chrono::milliseconds limit);

// "host:port" with IPv6 literals in brackets.
std::string joinHostPort(const std::string& host, int port);

// The lower-case text of an errno value, as Go prints system errors
// ("connection refused", "address already in use").
std::string errnoText(int err);

// A listener on `host` that nobody accepts on, closed with the object:
// connections to it complete their TCP handshake and then hear nothing.
// ok() is false when it could not listen.
class Listener {
 public:
  explicit Listener(const std::string& host = "127.0.0.1", int backlog = 128);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return sock_ != kNoSocket; }
  int port() const { return port_; }

 private:
  Socket sock_ = kNoSocket;
  int port_ = 0;
};

// A listener on `host` whose accept queue is full of connections of its
// own, so that further connection attempts get no answer at all (the
// system drops their SYNs), like a server behind a firewall that drops
// them. A system may refuse such attempts instead; silent() tells whether
// this one stayed silent.
class FullListener {
 public:
  explicit FullListener(const std::string& host = "127.0.0.1");
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  int port() const { return port_; }
  // The queue filled up and an attempt beyond it went unanswered.
  bool silent() const { return silent_; }

 private:
  Socket sock_ = kNoSocket;
  int port_ = 0;
  std::vector<Socket> fillers_;
  bool silent_ = false;
};

}  // namespace nerio::doubles
