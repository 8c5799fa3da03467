// The system's socket headers, for the socket code shared by both sides of
// the platform layer (found through this folder on the include path).
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace nerio::platform::native {
// Sockets need no start here.
inline void socketsReady() {}
}  // namespace nerio::platform::native
