// Rights and TUN on Windows.
#include "platform/rights.h"

#include "platform/files.h"
#include "platform/windows/wide.h"
// After windows.h.
#include <shlobj.h>

namespace nerio::platform {

bool isAdmin() { return IsUserAnAdmin() != FALSE; }

// The core creates its adapter through this library; without it TUN mode
// cannot start.
bool tunDriverPresent(const std::string& coreDir) { return platform::fileExists(platform::joinPath(coreDir, "wintun.dll")); }

}  // namespace nerio::platform
