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
// Waits at most `timeoutMs` until the socket `sock` can be read from (or,
// with `write`, written to): 1 when it can (a pending error or hang-up
// counts: the next call reports it), 0 on time-out, -1 on error.
int waitSocket(int64_t sock, bool write, int timeoutMs);
// recv() and send() on a connected stream socket: the bytes moved, 0 when
// the peer has closed (recv), -1 on error. send() never raises SIGPIPE.
int64_t socketRecv(int64_t sock, char* buf, size_t len);
int64_t socketSend(int64_t sock, const char* buf, size_t len);
// The numeric address and port of the peer (or, with `local`, of this end);
// "" and 0 when unknown.
void socketEnd(int64_t sock, bool local, std::string& ip, int& port);
// Shuts both directions down and closes the socket.
void closeSocket(int64_t sock);
// The IP address of a socket address (sockaddr_in or sockaddr_in6) as text;
// "" for any other family.
std::string socketAddressIP(const void* sockaddr);
// Its port; 0 for any other family.
int socketAddressPort(const void* sockaddr);

}  // namespace nerio::platform
