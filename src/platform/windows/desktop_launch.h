// The launch in the interactive user's desktop (startAsDesktopUser),
// through a table of the system calls it makes: the program uses the
// system's own, tests put recorders in their place to see exactly what is
// asked of each call and to make any of them refuse.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "platform/windows/wide.h"

namespace nerio::platform::win {

struct DesktopCalls {
  std::function<HWND()> getShellWindow;
  std::function<DWORD(HWND window, DWORD* pid)> getWindowThreadProcessId;
  std::function<HANDLE(DWORD access, BOOL inherit, DWORD pid)> openProcess;
  std::function<BOOL(HANDLE process, DWORD access, HANDLE* token)> openProcessToken;
  std::function<BOOL(HANDLE token, DWORD access, SECURITY_ATTRIBUTES* attributes, SECURITY_IMPERSONATION_LEVEL level,
                     TOKEN_TYPE type, HANDLE* out)>
      duplicateTokenEx;
  std::function<BOOL(HANDLE token, DWORD logonFlags, const wchar_t* app, wchar_t* commandLine, DWORD creationFlags,
                     void* environment, const wchar_t* currentDir, STARTUPINFOW* startup, PROCESS_INFORMATION* info)>
      createProcessWithToken;
  std::function<BOOL(HANDLE handle)> closeHandle;
};

// GetShellWindow, GetWindowThreadProcessId, OpenProcess, OpenProcessToken,
// DuplicateTokenEx, CreateProcessWithTokenW and CloseHandle themselves.
DesktopCalls systemDesktopCalls();

// startAsDesktopUser (platform/shell.h) through `calls`: every handle it
// opened is closed through `calls` too, whichever way it returns.
base::Error startAsDesktopUser(const DesktopCalls& calls, const std::string& exe, const std::string& argText);

}  // namespace nerio::platform::win
