/*
 * Converts text between UTF-8 and UTF-16, turns Windows error codes into errors, and starts
 * Winsock. Each conversion calls the system twice, first to measure and then to fill, and error
 * messages pass through narrow() to come out as UTF-8.
 */
#include "platform/windows/wide.h"

#include <mutex>

namespace nerio::platform::win {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The explicit length means the view needs no terminating null and n counts none. A failed
  // measurement gives n = 0 and so an empty string.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string errorText(DWORD code) {
  wchar_t buf[512];
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 512, nullptr);
  // The English text may not be installed, so the second try lets the system choose the language.
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, buf, 512, nullptr);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ')) --n;
  if (n == 0) return "Windows error " + std::to_string(code);
  return narrow(std::wstring_view(buf, n));
}

base::Error codeError(const std::string& what, DWORD code) { return base::Error::make(what + ": " + errorText(code)); }

// Call this straight after the failure, as another Windows call may overwrite the code.
base::Error lastError(const std::string& what) { return codeError(what, GetLastError()); }

void ensureWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

}  // namespace nerio::platform::win
