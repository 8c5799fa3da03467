// One TCP connection, opened and closed.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace nerio::platform {

// Opens a TCP connection to host:port within `timeout` and closes it at
// once; nil when the connection was made.
base::Error dialTcp(const std::string& host, int port, std::chrono::milliseconds timeout);

// Resolves `host` with the computer's own resolver (its cache, hosts file
// and DNS servers); nil when it has an address.
base::Error lookupHost(const std::string& host);

}  // namespace nerio::platform
