// The shell on Windows: links and elevation through ShellExecuteW, the
// launch in the desktop user's session, and the browsers that can show the
// application window.
#include "platform/shell.h"

#include "base/format.h"
#include "platform/windows/desktop_launch.h"
#include "platform/windows/wide.h"
// After windows.h.
#include <shellapi.h>

namespace nerio::platform {

base::Error openExternal(const std::string& link) {
  auto rc = reinterpret_cast<intptr_t>(
      ShellExecuteW(nullptr, L"open", win::widen(link).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Results up to 32 are the shell's error codes; the common ones are also
  // system error codes (2: file not found, 5: access denied …).
  if (rc > 32) return {};
  return base::Error::make(base::format("ShellExecute %s: %s (%d)", link, win::errorText(static_cast<DWORD>(rc)),
                                       static_cast<int>(rc)));
}

int shellRunAs(const std::string& exe, const std::string& params, int showCommand) {
  return static_cast<int>(reinterpret_cast<intptr_t>(ShellExecuteW(
      nullptr, L"runas", win::widen(exe).c_str(), win::widen(params).c_str(), nullptr, showCommand)));
}

namespace win {

DesktopCalls systemDesktopCalls() {
  DesktopCalls c;
  c.getShellWindow = [] { return GetShellWindow(); };
  c.getWindowThreadProcessId = [](HWND window, DWORD* pid) { return GetWindowThreadProcessId(window, pid); };
  c.openProcess = [](DWORD access, BOOL inherit, DWORD pid) { return OpenProcess(access, inherit, pid); };
  c.openProcessToken = [](HANDLE process, DWORD access, HANDLE* token) {
    return OpenProcessToken(process, access, token);
  };
  c.duplicateTokenEx = [](HANDLE token, DWORD access, SECURITY_ATTRIBUTES* attributes,
                          SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* out) {
    return DuplicateTokenEx(token, access, attributes, level, type, out);
  };
  c.createProcessWithToken = [](HANDLE token, DWORD logonFlags, const wchar_t* app, wchar_t* commandLine,
                                DWORD creationFlags, void* environment, const wchar_t* currentDir,
                                STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
    return CreateProcessWithTokenW(token, logonFlags, app, commandLine, creationFlags, environment, currentDir, startup,
                                   info);
  };
  c.closeHandle = [](HANDLE h) { return CloseHandle(h); };
  return c;
}

namespace {
// Closes a handle when the launch returns, whichever way it returns.
class OwnedHandle {
 public:
  explicit OwnedHandle(const DesktopCalls& calls) : calls_(calls) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h_) calls_.closeHandle(h_);
  }
  HANDLE* put() { return &h_; }
  HANDLE get() const { return h_; }
  void reset(HANDLE h) { h_ = h; }

 private:
  const DesktopCalls& calls_;
  HANDLE h_ = nullptr;
};
}  // namespace

// An elevated process starts the browser with the token of the desktop
// shell's process: the shell runs as the interactive user, unelevated, in
// the user's own desktop.
base::Error startAsDesktopUser(const DesktopCalls& calls, const std::string& exe, const std::string& argText) {
  HWND shell = calls.getShellWindow();
  if (!shell) return base::Error::make("нет рабочего стола");
  DWORD pid = 0;
  calls.getWindowThreadProcessId(shell, &pid);
  if (pid == 0) return base::Error::make("нет проводника");

  // Declared in this order, they are closed the other way round: the new
  // token first, the shell's process last.
  OwnedHandle process(calls);
  process.reset(calls.openProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.get()) return lastError("OpenProcess");
  OwnedHandle shellToken(calls);
  if (!calls.openProcessToken(process.get(), TOKEN_DUPLICATE, shellToken.put())) return lastError("OpenProcessToken");
  OwnedHandle primary(calls);
  constexpr DWORD kAccess =
      TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID;
  if (!calls.duplicateTokenEx(shellToken.get(), kAccess, nullptr, SecurityImpersonation, TokenPrimary, primary.put()))
    return lastError("DuplicateTokenEx");

  std::wstring app = widen(exe);
  // The command line must be writable: the call may change it in place.
  std::wstring cmd = widen("\"" + exe + "\" " + argText);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!calls.createProcessWithToken(primary.get(), 0, app.c_str(), cmd.data(), 0, nullptr, nullptr, &si, &pi))
    return lastError("CreateProcessWithTokenW");
  // Nobody here waits for or ends that browser.
  calls.closeHandle(pi.hThread);
  calls.closeHandle(pi.hProcess);
  return {};
}

}  // namespace win

base::Error startAsDesktopUser(const std::string& exe, const std::string& argText) {
  static const win::DesktopCalls calls = win::systemDesktopCalls();
  return win::startAsDesktopUser(calls, exe, argText);
}

std::vector<std::string> browserCandidates() {
  return {"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
          "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
          "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
          "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe"};
}

}  // namespace nerio::platform
