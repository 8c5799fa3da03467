// Small socket checks and options, and a wait on several sockets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace nerio::platform {

// Tries to listen on host:port and returns why that fails, in the form
// "listen tcp HOST:PORT: bind: address already in use"; nil when it works
// (the socket is closed again at once).
base::Error probeListen(const std::string& host, int port);
// Opens a UDP socket aimed at ip:port (an IPv4 or IPv6 literal; nothing is
// sent) and closes it again: nil when that works, else why it does not.
base::Error probeUdp(const std::string& ip, int port);
// Whether the stream socket with the native handle `sock` has a connected
// peer (its TCP handshake has completed).
bool socketConnected(int64_t sock);

// Options for a listening socket before it is bound: the address may be
// reused after a restart, but never shared with another listener.
void prepareListenSocket(int64_t sock);
// Lets `backlog` connections wait to be accepted on a listening socket
// (where the system allows changing it after listen).
void widenBacklog(int64_t sock, int backlog);

// One socket of waitSockets: what to wait for, and what was found.
struct SocketWait {
  int64_t sock = -1;
  bool read = false;
  bool write = false;
  bool readable = false;
  bool writable = false;
  bool failed = false;  // an error or hang-up is pending
};
// Waits at most `timeoutMs` until one of `socks` is ready; the number of
// ready sockets, 0 on time-out, -1 on error.
int waitSockets(std::vector<SocketWait>& socks, int timeoutMs);
// The IP address of a socket address (sockaddr_in or sockaddr_in6) as text;
// "" for any other family.
std::string socketAddressIP(const void* sockaddr);

}  // namespace nerio::platform
