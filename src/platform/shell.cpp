// The shell calls that tests may stand in for; the system's calls live in
// the windows/ and posix/ sides.
#include "platform/shell.h"

#include <mutex>

namespace nerio::platform {

namespace {
std::mutex gMu;
ShellStandIn gStandIn;

ShellStandIn current() {
  std::lock_guard<std::mutex> l(gMu);
  return gStandIn;
}
}  // namespace

void setShellStandIn(ShellStandIn standIn) {
  std::lock_guard<std::mutex> l(gMu);
  gStandIn = std::move(standIn);
}

int shellRunAs(const std::string& exe, const std::string& params, int showCommand) {
  ShellStandIn s = current();
  if (s.runAs) return s.runAs(exe, params, showCommand);
  return native::shellRunAs(exe, params, showCommand);
}

base::Error startAsDesktopUser(const std::string& exe, const std::string& argText) {
  ShellStandIn s = current();
  if (s.asDesktopUser) return s.asDesktopUser(exe, argText);
  return native::startAsDesktopUser(exe, argText);
}

}  // namespace nerio::platform
