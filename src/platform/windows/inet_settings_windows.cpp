// Tells WinINet, and through it every running program, that the proxy
// settings in the registry changed.
#include "platform/inet_settings.h"

#include "platform/windows/wide.h"
// After windows.h.
#include <wininet.h>

namespace nerio::platform {

void notifyProxyChanged() {
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);  // 39
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);           // 37
}

}  // namespace nerio::platform
