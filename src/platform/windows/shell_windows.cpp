// The shell on Windows: links and elevation through ShellExecuteW, the
// launch in the desktop user's session, and the browsers that can show the
// application window.
#include "platform/shell.h"

#include "base/format.h"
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
  return base::Error::New(base::format("ShellExecute %s: %s (%d)", link, win::errorText(static_cast<DWORD>(rc)),
                                       static_cast<int>(rc)));
}

int native::shellRunAs(const std::string& exe, const std::string& params, int showCommand) {
  return static_cast<int>(reinterpret_cast<intptr_t>(ShellExecuteW(
      nullptr, L"runas", win::widen(exe).c_str(), win::widen(params).c_str(), nullptr, showCommand)));
}

namespace {
// Closes a handle when the launch returns, whichever way it returns.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h_) CloseHandle(h_);
  }
  HANDLE* put() { return &h_; }
  HANDLE get() const { return h_; }
  void reset(HANDLE h) { h_ = h; }

 private:
  HANDLE h_ = nullptr;
};
}  // namespace

// An elevated process starts the browser with the token of the desktop
// shell's process: the shell runs as the interactive user, unelevated, in
// the user's own desktop.
base::Error native::startAsDesktopUser(const std::string& exe, const std::string& argText) {
  HWND shell = GetShellWindow();
  if (!shell) return base::Error::New("нет рабочего стола");
  DWORD pid = 0;
  GetWindowThreadProcessId(shell, &pid);
  if (pid == 0) return base::Error::New("нет проводника");

  OwnedHandle process;
  process.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.get()) return win::lastError("OpenProcess");
  OwnedHandle shellToken;
  if (!OpenProcessToken(process.get(), TOKEN_DUPLICATE, shellToken.put())) return win::lastError("OpenProcessToken");
  OwnedHandle primary;
  constexpr DWORD kAccess =
      TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID;
  static_assert(kAccess == 0x018B && PROCESS_QUERY_LIMITED_INFORMATION == 0x1000 && TOKEN_DUPLICATE == 0x0002);
  if (!DuplicateTokenEx(shellToken.get(), kAccess, nullptr, SecurityImpersonation, TokenPrimary, primary.put()))
    return win::lastError("DuplicateTokenEx");

  std::wstring app = win::widen(exe);
  // The command line must be writable: the call may change it in place.
  std::wstring cmd = win::widen("\"" + exe + "\" " + argText);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessWithTokenW(primary.get(), 0, app.c_str(), cmd.data(), 0, nullptr, nullptr, &si, &pi))
    return win::lastError("CreateProcessWithTokenW");
  // Nobody here waits for or ends that browser.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

std::vector<std::string> browserCandidates() {
  return {"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
          "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
          "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
          "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe"};
}

}  // namespace nerio::platform
