// Rights and TUN on POSIX systems.
#include <unistd.h>

#include "platform/rights.h"

namespace nerio::platform {

bool isAdmin() { return geteuid() == 0; }

bool tunDriverPresent(const std::string&) { return access("/dev/net/tun", R_OK | W_OK) == 0; }

}  // namespace nerio::platform
