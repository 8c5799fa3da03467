/*
 * Answers the system-dependent test questions for Windows, where permission bits play no part.
 */
#include <windows.h>
#include <tlhelp32.h>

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

int ownThreadCount() {
  // The snapshot covers the threads of the whole system whatever process id is passed, so the loop
  // has to pick out our own by owner.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 t{};
  // Thread32First fails unless the size is filled in first.
  t.dwSize = sizeof t;
  int n = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
    if (t.th32OwnerProcessID == self) ++n;
  CloseHandle(snap);
  return n;
}

}  // namespace testutil
