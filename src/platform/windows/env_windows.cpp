// Environment, command line and folders on Windows.
#include "platform/env.h"

#include <fcntl.h>
#include <io.h>
#include <malloc.h>

#include <cstdio>

#include "platform/windows/wide.h"
// After windows.h.
#include <shellapi.h>

namespace nerio::platform {

namespace {
UINT gConsoleCodePage = 0;  // the console's own, while we use UTF-8
void restoreConsoleCodePage() {
  if (gConsoleCodePage) SetConsoleOutputCP(gConsoleCodePage);
}
}  // namespace

void initProcess() {
  win::ensureWinsock();
  // Output is written line by line with "\n" exactly as written (no
  // "\r\n" translation).
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // A crash is written down by our own filter; no dialog may wait for a
  // user who is not there (the service has no desktop at all).
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

void useConsoleForOutput() {
  // A windows-subsystem program started from a console has no standard
  // output of its own unless it was redirected: it writes to that console.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if ((out == nullptr || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    std::freopen("CONOUT$", "w", stdout);
    std::freopen("CONOUT$", "w", stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
  }
  // A console decodes each write on its own: a character whose UTF-8 bytes
  // came in two writes shows as two marks of garbage. A C runtime may write
  // an unbuffered stream a byte at a time (Wine's does), so the streams
  // keep what is printed until it is flushed or the process ends.
  std::setvbuf(stdout, nullptr, _IOFBF, 4096);
  std::setvbuf(stderr, nullptr, _IOFBF, 4096);
  // The console is the user's: its code page goes back as it was.
  UINT own = GetConsoleOutputCP();
  if (own != 0 && own != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    gConsoleCodePage = own;
    std::atexit(restoreConsoleCodePage);
  }
}

void outliveConsole() {
  // Windows gives a windows-subsystem program no console, but Wine hands
  // it the console of the program that started it: Ctrl+C there, or the
  // window closing, would end the engine without a disconnect and leave
  // its core holding the proxy ports. Where there is none this does
  // nothing.
  FreeConsole();
}

void releaseFreeMemory() { _heapmin(); }

std::vector<std::string> win::argsAfterProgramName(const std::wstring& commandLine) {
  std::vector<std::string> out;
  // An empty line would be this program's own to the call.
  if (commandLine.empty()) return out;
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(commandLine.c_str(), &n);
  if (!argv) return out;
  for (int i = 1; i < n; ++i) out.push_back(win::narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::vector<std::string> programArgs(int, char**) { return win::argsAfterProgramName(GetCommandLineW()); }

std::string env(const char* name) {
  std::wstring w = win::widen(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), v.data(), n);
  v.resize(n);
  return win::narrow(v);
}

void setEnv(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(win::widen(name).c_str(), value.empty() ? nullptr : win::widen(value).c_str());
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  while (n > 3 && buf[n - 1] == L'\\') --n;  // "C:\" keeps its separator
  return win::narrow(std::wstring_view(buf, n));
}

std::string selfExePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::string userDataBase() {
  std::string v = env("LOCALAPPDATA");
  return v.empty() ? tempDir() : v;
}

std::string serviceDataBase() { return env("ProgramData"); }

const char* coreFileName() { return "xray.exe"; }

}  // namespace nerio::platform
