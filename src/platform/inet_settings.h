// Running programs' view of the system proxy.
#pragma once

namespace nerio::platform {

// Tells running programs that the Internet settings changed (WinINet options
// 39 and 37). Nothing to do elsewhere.
void notifyProxyChanged();

}  // namespace nerio::platform
