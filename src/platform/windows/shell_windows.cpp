// The shell on Windows: links and elevation through ShellExecuteW, and the
// browsers that can show the application window.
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

int shellRunAs(const std::string& exe, const std::string& params, int showCommand) {
  return static_cast<int>(reinterpret_cast<intptr_t>(ShellExecuteW(
      nullptr, L"runas", win::widen(exe).c_str(), win::widen(params).c_str(), nullptr, showCommand)));
}

base::Error startAsDesktopUser(const std::string&, const std::string&) {
  // Until the launch through the desktop user's token exists, an elevated
  // engine starts its browser directly.
  return base::Error::New("запуск от имени пользователя рабочего стола недоступен");
}

std::vector<std::string> browserCandidates() {
  return {"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
          "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
          "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
          "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe"};
}

}  // namespace nerio::platform
