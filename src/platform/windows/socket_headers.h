// The system's socket headers, for the socket code shared by both sides of
// the platform layer (found through this folder on the include path).
#pragma once

#include "platform/windows/wide.h"

namespace nerio::platform::native {
// Winsock works only once started.
inline void socketsReady() { win::ensureWinsock(); }
}  // namespace nerio::platform::native
