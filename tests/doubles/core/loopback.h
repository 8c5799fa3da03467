// TCP helpers shared by the stand-in core and the tests that drive it:
// listening, dialling with a time-out, waiting for a port.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace nerio::doubles {

// A listening TCP socket on `host` (an IPv4 or IPv6 literal) and `port`
// (0: the system chooses). Returns the descriptor, or an error such as
// "listen tcp 127.0.0.1:10808: bind: address already in use".
base::Result<int> listenTcp(const std::string& host, int port);

// The local port a socket is bound to; 0 on failure.
int localPort(int fd);

// Connects to `host`:`port` (a literal or a name; every address tried in
// turn) within `limit`. Returns a blocking descriptor, or an error such as
// "dial tcp 127.0.0.2:443: connection refused".
base::Result<int> dialTcp(const std::string& host, int port, std::chrono::milliseconds limit);

// A port of `host` that was free a moment ago (the system's choice); 0
// when none could be had.
int freePort(const std::string& host = "127.0.0.1");
// `n` different ports of `host` that were free a moment ago.
std::vector<int> freePorts(int n, const std::string& host = "127.0.0.1");

// Whether `host`:`port` accepts a TCP connection before `limit` passes.
bool waitForPort(const std::string& host, int port, std::chrono::milliseconds limit);

// Writes the whole buffer to a blocking socket; false on error.
bool sendAll(int fd, const void* data, size_t n);

// "host:port" with IPv6 literals in brackets.
std::string joinHostPort(const std::string& host, int port);

// The lower-case text of an errno value, as Go prints system errors
// ("connection refused", "address already in use").
std::string errnoText(int err);

}  // namespace nerio::doubles
