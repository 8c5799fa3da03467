// Text at the Windows seam: the engine speaks UTF-8, every Windows call
// takes UTF-16. Also the readable text of a Windows error code.
#pragma once

// winsock2.h must come before windows.h, or windows.h pulls in the old
// winsock.h and the two clash.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nerio::platform::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's message for an error code, in English as Go and the
// journal's readers expect, without the trailing line break.
std::string errorText(DWORD code);
// "what: message" for GetLastError() or a given code.
base::Error lastError(const std::string& what);
base::Error codeError(const std::string& what, DWORD code);
// The arguments of a command line after its first word, the program's
// name, split by the standard rules, in UTF-8 (programArgs on Windows).
std::vector<std::string> argsAfterProgramName(const std::wstring& commandLine);
// Starts Winsock once per process; safe to call from any thread.
void ensureWinsock();

}  // namespace nerio::platform::win
