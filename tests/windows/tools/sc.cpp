// A recording stand-in for the system's "sc.exe", for the tests of the
// service's command lines: Wine's own sc.exe does not carry out "config",
// "failure", "failureflag" or "sdset", so what the program asks for is
// checked here instead.
//
// Copied into a folder of its own that goes first on PATH, it appends its
// command line exactly as it received it (UTF-8, one line a call) to
// "sc.log" beside itself, then answers as the test scripted for the first
// argument (the verb): it prints "<verb>.out" from its folder, if present,
// and ends with the number in "<verb>.code" (0 without that file). What a
// call changes is scripted too: each "<verb>.then.<file>" then becomes
// "<file>" (a stop, say, makes the queries after it answer "STOPPED").
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/windows/wide.h"

using namespace nerio;

int main(int argc, char** argv) {
  platform::initProcess();
  wchar_t self[4096];
  DWORD n = GetModuleFileNameW(nullptr, self, 4096);
  std::string dir = platform::dirName(platform::win::narrow(std::wstring_view(self, n)));
  std::string line = platform::win::narrow(GetCommandLineW());

  HANDLE log = CreateFileW(platform::win::widen(platform::joinPath(dir, "sc.log")).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return 110;
  line += "\n";
  DWORD written = 0;
  WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(log);

  std::vector<std::string> args = platform::programArgs(argc, argv);
  std::string verb = args.empty() ? "" : args[0];
  auto out = platform::readFile(platform::joinPath(dir, verb + ".out"));
  if (out.ok()) {
    std::fwrite(out.val.data(), 1, out.val.size(), stdout);
    std::fflush(stdout);
  }
  auto code = platform::readFile(platform::joinPath(dir, verb + ".code"));

  const std::wstring wdir = platform::win::widen(dir);
  const std::wstring then = platform::win::widen(verb + ".then.");
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((wdir + L"\\" + then + L"*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      MoveFileExW((wdir + L"\\" + name).c_str(), (wdir + L"\\" + name.substr(then.size())).c_str(),
                  MOVEFILE_REPLACE_EXISTING);
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  return code.ok() ? std::atoi(code.val.c_str()) : 0;
}
