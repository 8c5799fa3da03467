// The shell: links, elevation, the desktop user's session, browsers.
#pragma once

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

}  // namespace nerio::platform
