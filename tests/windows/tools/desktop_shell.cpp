// Stands in for the desktop shell (Explorer), which a Wine prefix without a
// desktop lacks, for the tests of the launch in the desktop user's session:
// it makes a window, declares it the shell's window, prints "ready" and
// keeps the window until it is ended. Exit code 1: no window could be made;
// 2: the system refused it as the shell's window.
#include <cstdio>

#include "platform/env.h"
#include "platform/windows/wide.h"

// In user32 since the first NT shells, but in no MinGW header.
extern "C" __declspec(dllimport) BOOL WINAPI SetShellWindow(HWND);

int main() {
  nerio::platform::initProcess();
  WNDCLASSW cls{};
  cls.lpfnWndProc = DefWindowProcW;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"NerioTestShell";
  RegisterClassW(&cls);
  HWND window = CreateWindowExW(0, cls.lpszClassName, L"shell", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                cls.hInstance, nullptr);
  if (!window) return 1;
  if (!SetShellWindow(window)) return 2;
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}
