// nerio.exe started from a console, as a user starts it from cmd.exe: the
// roles that print write into that console and give it its own code page
// back when they end; the engine takes no console, so Ctrl+C there leaves
// it running.
//
// The test needs a console of its own: run-wine.sh --console gives it one
// (Wine makes one only for a program whose input is a terminal).
#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/windows/wide.h"
#include "testutil/testutil.h"

using namespace nerio;
using testutil::TempDir;

namespace {

const std::string kNerio = NERIO_EXE;
const std::string kChild = WINTEST_CHILD;
const std::string kSc = WINTEST_SC;

// Sets an environment variable of ours, which the programs we start
// inherit, for the test's duration.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value) : name_(name), old_(platform::env(name.c_str())) {
    platform::setEnv(name_, value);
  }
  ~ScopedEnv() { platform::setEnv(name_, old_); }

 private:
  std::string name_, old_;
};

// How a program started at a console prompt finds its standard handles.
enum class Handles {
  // None at all: what a windows-subsystem program started so gets on
  // Windows (ours are the file run-wine.sh collects).
  kNone,
  // The console's own, as a console program gets them.
  kConsole,
};

// Starts a program on our console, the way a shell starts what is typed at
// its prompt: no console flags. Its process handle.
HANDLE startOnConsole(const std::string& exe, const std::vector<std::string>& args, Handles handles = Handles::kNone) {
  std::string line = platform::quoteWindowsArg(exe);
  for (const auto& a : args) line += " " + platform::quoteWindowsArg(a);
  std::wstring cmd = platform::win::widen(line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  HANDLE console = nullptr;
  if (handles == Handles::kConsole) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) return nullptr;
    si.hStdOutput = si.hStdError = console;
  }
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(platform::win::widen(exe).c_str(), cmd.data(), nullptr, nullptr, console != nullptr,
                                0, nullptr, nullptr, &si, &pi);
  if (console) CloseHandle(console);
  if (!started) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Everything the console's screen holds.
std::wstring screen() {
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return L"";
  CONSOLE_SCREEN_BUFFER_INFO info{};
  std::wstring text;
  if (GetConsoleScreenBufferInfo(out, &info)) {
    text.resize(static_cast<size_t>(info.dwSize.X) * info.dwSize.Y);
    DWORD read = 0;
    ReadConsoleOutputCharacterW(out, text.data(), static_cast<DWORD>(text.size()), {0, 0}, &read);
    text.resize(read);
  }
  CloseHandle(out);
  return text;
}

// Blanks the console's screen, so that what a program prints is told from
// what came before.
void clearScreen() {
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(out, &info)) {
    DWORD written = 0;
    FillConsoleOutputCharacterW(out, L' ', static_cast<DWORD>(info.dwSize.X) * info.dwSize.Y, {0, 0}, &written);
    SetConsoleCursorPosition(out, {0, 0});
  }
  CloseHandle(out);
}

BOOL WINAPI keepRunning(DWORD) { return TRUE; }

}  // namespace

// A Russian console works in code page 866. A role that prints switches
// its console to UTF-8 while it writes, so its Russian comes out whole, and
// switches it back as it ends: otherwise the user's own programs would
// print garbage there afterwards.
TEST(WindowsConsole, ARoleThatPrintsGivesTheConsoleItsCodePageBack) {
  const UINT own = GetConsoleOutputCP();
  ASSERT_NE(own, 0u) << "no console: run the test through run-wine.sh --console";
  ASSERT_TRUE(SetConsoleOutputCP(866));

  // "--start" prints what sc.exe answered: here the recording stand-in,
  // first on the path, refuses with a Russian text.
  TempDir sc;
  ASSERT_TRUE(CopyFileW(platform::win::widen(kSc).c_str(), platform::win::widen(sc.file("sc.exe")).c_str(), FALSE));
  testutil::writeAll(sc.file("start.out"), "[SC] StartService: ошибка 1058: служба отключена\r\n");
  testutil::writeAll(sc.file("start.code"), "1058");
  ScopedEnv path("PATH", sc.path() + ";" + platform::env("PATH"));

  struct Case {
    std::vector<std::string> args;
    Handles handles;
    DWORD exitCode;
    std::string printed;  // "" when nothing is looked for
  };
  // Without standard handles the role attaches to the console itself; what
  // it then prints Wine's C runtime drops (it cannot reopen a stream that
  // started without a handle), so only the code page is looked at there.
  const Case cases[] = {
      {{"--selftest"}, Handles::kNone, 2, ""},
      {{"--start"}, Handles::kNone, 1, ""},
      {{"--start"}, Handles::kConsole, 1, "ошибка 1058: служба отключена"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.handles == Handles::kNone ? ", no handles" : ", the console's handles"));
    clearScreen();
    HANDLE p = startOnConsole(kNerio, c.args, c.handles);
    ASSERT_TRUE(p);
    ASSERT_EQ(WaitForSingleObject(p, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeProcess(p, &code);
    CloseHandle(p);
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(GetConsoleOutputCP(), 866u) << "the console's code page is given back";
    if (!c.printed.empty()) {
      std::wstring shown = screen();
      EXPECT_NE(shown.find(platform::win::widen(c.printed)), std::wstring::npos)
          << "the text reached the console whole: " << platform::win::narrow(shown);
    }
  }
  SetConsoleOutputCP(own);
}

// The engine runs for hours; a console it was started from may get Ctrl+C
// or be closed meanwhile. It never attaches to one, so neither ends it,
// while a console program beside it on the same console ends.
TEST(WindowsConsole, CtrlCOnTheConsoleLeavesTheEngineRunning) {
  ASSERT_NE(GetConsoleOutputCP(), 0u) << "no console: run the test through run-wine.sh --console";
  TempDir home;
  ScopedEnv local("LOCALAPPDATA", home.path());
  const std::string data = platform::joinPath(home.path(), "Nerio");
  HANDLE engine = startOnConsole(kNerio, {"--engine"});
  ASSERT_TRUE(engine);
  HANDLE beside = startOnConsole(kChild, {"sleep", "60000"});
  ASSERT_TRUE(beside);
  EXPECT_TRUE(testutil::eventually([&] { return platform::fileExists(platform::joinPath(data, "port")); },
                                   std::chrono::seconds(30)))
      << "the engine never came up";

  ASSERT_TRUE(SetConsoleCtrlHandler(keepRunning, TRUE));
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  EXPECT_EQ(WaitForSingleObject(beside, 10000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "a program on the console ends on Ctrl+C";
  EXPECT_EQ(WaitForSingleObject(engine, 2000), static_cast<DWORD>(WAIT_TIMEOUT)) << "the engine runs on";
  SetConsoleCtrlHandler(keepRunning, FALSE);

  testutil::writeAll(platform::joinPath(data, "quit"), "");
  EXPECT_EQ(WaitForSingleObject(engine, 15000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 1;
  GetExitCodeProcess(engine, &code);
  EXPECT_EQ(code, 0u) << "it ended by its own quit";
  TerminateProcess(engine, 1);
  TerminateProcess(beside, 1);
  CloseHandle(engine);
  CloseHandle(beside);
}
