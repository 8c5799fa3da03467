// Programs on POSIX systems read their proxy when they start; there is
// nobody to tell.
#include "platform/inet_settings.h"

namespace nerio::platform {

void notifyProxyChanged() {}

}  // namespace nerio::platform
