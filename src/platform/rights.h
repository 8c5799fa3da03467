// Administrator rights and the adapter driver that TUN mode needs.
#pragma once

#include <functional>
#include <string>

namespace nerio::platform {

// The process has administrator rights (IsUserAnAdmin; effective uid 0).
bool isAdmin();
// The adapter driver the core needs for TUN mode is available for a core in
// `coreDir`: "wintun.dll" beside it on Windows, /dev/net/tun elsewhere.
bool tunDriverPresent(const std::string& coreDir);

// Stand-ins for tests that must drive both answers (Wine and a root CI are
// always administrators). An empty member leaves the system's answer in
// place; setRightsStandIn({}) restores both.
struct RightsStandIn {
  std::function<bool()> isAdmin;
  std::function<bool(const std::string& coreDir)> tunDriverPresent;
};
void setRightsStandIn(RightsStandIn standIn);

// The system's own answers.
namespace native {
bool isAdmin();
bool tunDriverPresent(const std::string& coreDir);
}  // namespace native

}  // namespace nerio::platform
