#include <windows.h>

#include "platform/files.h"
#include "testutil/testutil.h"

namespace testutil {

int modeBits(const std::string& path) { return nerio::platform::fileExists(path) ? -1 : -2; }

void setModeBits(const std::string&, int) {}

char pathListSep() { return ';'; }

bool shellScriptTools() { return false; }

bool underWine() {
  // Wine's ntdll has exports of its own that Windows' lacks.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace testutil
