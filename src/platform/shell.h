// The shell: links, elevation, the desktop user's session, browsers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace nerio::platform {

// Opens a link or file with the system's default handler (ShellExecuteW
// "open"; xdg-open). Callers may ignore the result; it says why the shell
// refused.
base::Error openExternal(const std::string& link);
// Asks the shell to run `exe` elevated ("runas") with `params`; returns the
// shell's result code (greater than 32 on success).
int shellRunAs(const std::string& exe, const std::string& params, int showCommand);
// Starts `exe` with `argText` in the interactive user's desktop with that
// user's unelevated token.
base::Error startAsDesktopUser(const std::string& exe, const std::string& argText);
// Browser executables to try for the application window, in order.
std::vector<std::string> browserCandidates();

// Stand-ins for the two calls that need a person at a real desktop (the
// elevation prompt, the desktop shell's token), so tests can record what
// would have been asked and drive either answer. An empty member leaves
// the system's call in place; setShellStandIn({}) restores both.
struct ShellStandIn {
  std::function<int(const std::string& exe, const std::string& params, int showCommand)> runAs;
  std::function<base::Error(const std::string& exe, const std::string& argText)> asDesktopUser;
};
void setShellStandIn(ShellStandIn standIn);

// The system's own calls behind shellRunAs and startAsDesktopUser.
namespace native {
int shellRunAs(const std::string& exe, const std::string& params, int showCommand);
base::Error startAsDesktopUser(const std::string& exe, const std::string& argText);
}  // namespace native

}  // namespace nerio::platform
