// The handle of a socket as loopback.h passes it on POSIX systems (found
// through this folder on the include path): a file descriptor.
#pragma once

namespace nerio::doubles {

using Socket = int;
inline constexpr Socket kNoSocket = -1;

}  // namespace nerio::doubles
