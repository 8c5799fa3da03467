// Administrator rights and the adapter driver that TUN mode needs.
#pragma once

#include <string>

namespace nerio::platform {

// The process has administrator rights (IsUserAnAdmin; effective uid 0).
bool isAdmin();
// The adapter driver the core needs for TUN mode is available for a core in
// `coreDir`: "wintun.dll" beside it on Windows, /dev/net/tun elsewhere.
bool tunDriverPresent(const std::string& coreDir);

}  // namespace nerio::platform
