// The handle of a socket as loopback.h passes it on Windows (found through
// this folder on the include path): Winsock's SOCKET, an unsigned pointer-
// sized integer, spelled without winsock2.h so that a test including
// loopback.h does not take in windows.h and its macros.
#pragma once

#include <cstdint>

namespace nerio::doubles {

using Socket = std::uintptr_t;
inline constexpr Socket kNoSocket = ~Socket{0};  // INVALID_SOCKET

}  // namespace nerio::doubles
