// Elevation, the desktop user's launch and the service's "sc.exe" command
// lines, as a Windows program under Wine: one real elevation request
// through the shell, a real launch through the desktop shell's token (or
// the reason it cannot be made), and the exact command lines the program
// gives "sc.exe".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/windows/desktop_launch.h"
#include "platform/windows/wide.h"
// After windows.h.
#include <winternl.h>
#include "testutil/testutil.h"

using namespace nerio;
using testutil::TempDir;

namespace {

const std::string kChild = WINTEST_CHILD;
const std::string kSc = WINTEST_SC;
const std::string kNerio = NERIO_EXE;

std::string markLines(const std::string& file) { return testutil::readAll(file); }

}  // namespace

TEST(WindowsElevation, TheShellRunsTheProgramElevated) {
  // Wine's user is an administrator: "runas" starts the program without a
  // prompt, which is as close to an accepted prompt as a test gets.
  TempDir tmp;
  std::string mark = tmp.file("отметка.txt");
  std::string params = platform::quoteWindowsArg("mark") + " " + platform::quoteWindowsArg(mark) + " --elevated " +
                       platform::quoteWindowsArg("--dir=C:\\Users\\Иван Петров\\Nerio");
  int rc = platform::shellRunAs(kChild, params, SW_SHOWNORMAL);
  EXPECT_GT(rc, 32) << "shell result " << rc;
  ASSERT_TRUE(testutil::eventually([&] { return !markLines(mark).empty(); }, std::chrono::seconds(20)))
      << "the elevated child never ran";
  EXPECT_EQ(markLines(mark), "--elevated\n--dir=C:\\Users\\Иван Петров\\Nerio\n");
}

namespace {

// Starts the child through the desktop user's token; its result, and the
// mark file the child writes when it runs.
struct DesktopRun {
  base::Error err;
  std::string mark;
};

DesktopRun desktopRun(const TempDir& tmp) {
  DesktopRun r;
  r.mark = tmp.file("отметка.txt");
  std::string argText = "mark " + platform::quoteWindowsArg(r.mark) + " " +
                        platform::quoteWindowsArg("--user-data-dir=C:\\Иван Петров\\window1") + " --no-first-run";
  r.err = platform::startAsDesktopUser(kChild, argText);
  return r;
}

// The errors the launch may give: no desktop shell, no process behind it,
// or a system call that refused, named with the system's reason.
bool knownRefusal(const std::string& text) {
  bool known = text == "нет рабочего стола" || text == "нет проводника";
  for (const char* call : {"OpenProcess: ", "OpenProcessToken: ", "DuplicateTokenEx: ", "CreateProcessWithTokenW: "})
    known |= base::startsWith(text, call) && text.size() > std::string(call).size();
  return known;
}

}  // namespace

TEST(WindowsElevation, TheDesktopLaunchStartsTheProgramOrSaysWhyNot) {
  // As the system is: Wine without a desktop has no shell window, a real
  // desktop has Explorer's. Either outcome is right; a wrong error is not.
  TempDir tmp;
  DesktopRun r = desktopRun(tmp);
  if (!r.err) {
    std::printf("started through the desktop shell's token\n");
    ASSERT_TRUE(testutil::eventually([&] { return !markLines(r.mark).empty(); }, std::chrono::seconds(20)))
        << "the launch said yes, but the program never ran";
    EXPECT_EQ(markLines(r.mark), "--user-data-dir=C:\\Иван Петров\\window1\n--no-first-run\n");
    return;
  }
  std::printf("desktop launch refused: %s\n", r.err.str().c_str());
  EXPECT_TRUE(knownRefusal(r.err.str())) << r.err.str();
  if (GetShellWindow() == nullptr) {
    EXPECT_EQ(r.err.str(), "нет рабочего стола");
  }
  EXPECT_FALSE(testutil::exists(r.mark));
}

TEST(WindowsElevation, TheDesktopLaunchGoesThroughAShellWindowsProcess) {
  // A stand-in shell declares its window the shell's: the launch takes
  // that process's token, makes it a primary one and starts the program
  // with it.
  TempDir tmp;
  platform::ProcessSpec shellRun;
  shellRun.exe = WINTEST_DESKTOP_SHELL;
  shellRun.outputFile = tmp.file("shell.out");
  auto shell = platform::startProcess(shellRun);
  ASSERT_TRUE(shell.ok()) << shell.err.str();
  bool ready = testutil::eventually(
      [&] { return shell.val->exited() || testutil::readAll(tmp.file("shell.out")) == "ready\n"; },
      std::chrono::seconds(20));
  if (!ready || shell.val->exited()) {
    base::Error why = shell.val->exited() ? shell.val->wait() : base::Error::make("no answer");
    shell.val->kill();
    (void)shell.val->wait();  // killed: its exit says nothing
    // Wine makes windows only with a display; the run on a virtual
    // display (NERIO_WINE_DISPLAY) must get this far.
    if (!platform::env("NERIO_WINE_DISPLAY").empty()) FAIL() << "no stand-in shell window: " << why.str();
    GTEST_SKIP() << "this system keeps no stand-in shell window: " << why.str();
  }
  ASSERT_NE(GetShellWindow(), nullptr);
  DesktopRun r = desktopRun(tmp);
  if (r.err) {
    EXPECT_TRUE(knownRefusal(r.err.str())) << r.err.str();
    EXPECT_NE(r.err.str(), "нет рабочего стола");
    std::printf("desktop launch refused with a shell window: %s\n", r.err.str().c_str());
  } else {
    EXPECT_TRUE(testutil::eventually([&] { return !markLines(r.mark).empty(); }, std::chrono::seconds(20)))
        << "the launch said yes, but the program never ran";
    EXPECT_EQ(markLines(r.mark), "--user-data-dir=C:\\Иван Петров\\window1\n--no-first-run\n");
  }
  shell.val->kill();
  (void)shell.val->wait();  // killed: its exit says nothing
  // The shell gone, its window goes with it.
  EXPECT_TRUE(testutil::eventually([] { return GetShellWindow() == nullptr; }));
}

namespace {

// The desktop launch with its system calls recorded: each call with what
// was asked of it (access masks in hexadecimal, the impersonation level
// and token type as numbers), and the handles by the names below.
const HWND kShellWindow = reinterpret_cast<HWND>(0x51);
constexpr DWORD kShellPid = 4242;
const HANDLE kProcess = reinterpret_cast<HANDLE>(0x101), kShellToken = reinterpret_cast<HANDLE>(0x102),
             kPrimary = reinterpret_cast<HANDLE>(0x103), kNewProcess = reinterpret_cast<HANDLE>(0x104),
             kNewThread = reinterpret_cast<HANDLE>(0x105);

std::string nameOf(const void* h) {
  if (h == nullptr) return "none";
  if (h == kShellWindow) return "shell-window";
  if (h == kProcess) return "shell-process";
  if (h == kShellToken) return "shell-token";
  if (h == kPrimary) return "primary";
  if (h == kNewProcess) return "new-process";
  if (h == kNewThread) return "new-thread";
  return "unknown";
}

std::string hex(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(v));
  return buf;
}

// Answers every call as a desktop with a shell would, but for the call
// named `refuse`, which fails (with "access denied" where the system sets
// an error).
class RecordedLaunch {
 public:
  explicit RecordedLaunch(std::string refuse) : refuse_(std::move(refuse)) {}
  std::vector<std::string> calls;

  platform::win::DesktopCalls table() {
    platform::win::DesktopCalls c;
    c.getShellWindow = [this] {
      calls.push_back("GetShellWindow");
      return refuse_ == "GetShellWindow" ? nullptr : kShellWindow;
    };
    c.getWindowThreadProcessId = [this](HWND window, DWORD* pid) -> DWORD {
      calls.push_back("GetWindowThreadProcessId " + nameOf(window));
      if (refuse_ == "GetWindowThreadProcessId") return 0;
      *pid = kShellPid;
      return 1;
    };
    c.openProcess = [this](DWORD access, BOOL inherit, DWORD pid) -> HANDLE {
      calls.push_back("OpenProcess access=" + hex(access) + " inherit=" + std::to_string(inherit) +
                      " pid=" + std::to_string(pid));
      return refused("OpenProcess") ? nullptr : kProcess;
    };
    c.openProcessToken = [this](HANDLE process, DWORD access, HANDLE* token) -> BOOL {
      calls.push_back("OpenProcessToken " + nameOf(process) + " access=" + hex(access));
      if (refused("OpenProcessToken")) return FALSE;
      *token = kShellToken;
      return TRUE;
    };
    c.duplicateTokenEx = [this](HANDLE token, DWORD access, SECURITY_ATTRIBUTES* attributes,
                                SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* out) -> BOOL {
      calls.push_back("DuplicateTokenEx " + nameOf(token) + " access=" + hex(access) + " attributes=" +
                      nameOf(attributes) + " level=" + std::to_string(level) + " type=" + std::to_string(type));
      if (refused("DuplicateTokenEx")) return FALSE;
      *out = kPrimary;
      return TRUE;
    };
    c.createProcessWithToken = [this](HANDLE token, DWORD logonFlags, const wchar_t* app, wchar_t* commandLine,
                                      DWORD creationFlags, void* environment, const wchar_t* currentDir,
                                      STARTUPINFOW* startup, PROCESS_INFORMATION* info) -> BOOL {
      // Only the record's size is set: the window and desktop are the
      // token's own.
      STARTUPINFOW sizeOnly{};
      sizeOnly.cb = sizeof sizeOnly;
      bool plain = startup && std::memcmp(startup, &sizeOnly, sizeof sizeOnly) == 0;
      calls.push_back("CreateProcessWithTokenW " + nameOf(token) + " logon=" + hex(logonFlags) +
                      " app=" + platform::win::narrow(app ? app : L"<none>") +
                      " cmd=" + platform::win::narrow(commandLine ? commandLine : L"<none>") +
                      " flags=" + hex(creationFlags) + " environment=" + nameOf(environment) +
                      " dir=" + nameOf(currentDir) + " startup=" + (plain ? "size-only" : "other") +
                      " info=" + (info ? "given" : "none"));
      if (refused("CreateProcessWithTokenW")) return FALSE;
      info->hProcess = kNewProcess;
      info->hThread = kNewThread;
      return TRUE;
    };
    c.closeHandle = [this](HANDLE h) -> BOOL {
      calls.push_back("CloseHandle " + nameOf(h));
      return TRUE;
    };
    return c;
  }

 private:
  bool refused(const std::string& call) {
    if (refuse_ != call) return false;
    SetLastError(ERROR_ACCESS_DENIED);
    return true;
  }
  std::string refuse_;
};

struct LaunchCase {
  const char* refuse;   // "" for none
  std::string error;    // "" for success
  size_t steps;         // how many of the calls below are made
  std::vector<std::string> closes;
};

}  // namespace

// What the launch asks of each call, exactly: the shell's process opened
// for limited query, its token for duplication, a primary token with
// assign-primary, duplicate, query, adjust-default and adjust-session
// rights at the impersonation level SecurityImpersonation, and a process
// started with it, with no logon or creation flags, no environment, no
// folder and a startup record of its size alone. Whichever call refuses,
// the error names it, nothing after it is asked, and every handle opened
// so far is closed, the newest first.
TEST(WindowsElevation, TheDesktopLaunchAsksForExactlyTheseRightsAndClosesWhatItOpened) {
  const std::string exe = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
  const std::string argText = "--app=http://127.0.0.1:5050/ \"--user-data-dir=C:\\Иван Петров\\window1\"";
  const std::vector<std::string> asked = {
      "GetShellWindow",
      "GetWindowThreadProcessId shell-window",
      "OpenProcess access=0x1000 inherit=0 pid=4242",
      "OpenProcessToken shell-process access=0x2",
      "DuplicateTokenEx shell-token access=0x18b attributes=none level=2 type=1",
      "CreateProcessWithTokenW primary logon=0x0 app=" + exe + " cmd=\"" + exe + "\" " + argText +
          " flags=0x0 environment=none dir=none startup=size-only info=given",
  };
  static_assert(SecurityImpersonation == 2 && TokenPrimary == 1);
  auto denied = [](const char* call) { return platform::win::codeError(call, ERROR_ACCESS_DENIED).str(); };
  const LaunchCase cases[] = {
      {"GetShellWindow", "нет рабочего стола", 1, {}},
      {"GetWindowThreadProcessId", "нет проводника", 2, {}},
      {"OpenProcess", denied("OpenProcess"), 3, {}},
      {"OpenProcessToken", denied("OpenProcessToken"), 4, {"shell-process"}},
      {"DuplicateTokenEx", denied("DuplicateTokenEx"), 5, {"shell-token", "shell-process"}},
      {"CreateProcessWithTokenW", denied("CreateProcessWithTokenW"), 6, {"primary", "shell-token", "shell-process"}},
      {"", "", 6, {"new-thread", "new-process", "primary", "shell-token", "shell-process"}},
  };
  for (const auto& c : cases) {
    RecordedLaunch launch(c.refuse);
    base::Error err = platform::win::startAsDesktopUser(launch.table(), exe, argText);
    EXPECT_EQ(err ? err.str() : "", c.error) << c.refuse;
    std::vector<std::string> want(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(c.steps));
    for (const auto& h : c.closes) want.push_back("CloseHandle " + h);
    EXPECT_EQ(launch.calls, want) << c.refuse;
  }
}

// The same launch through the system's own calls, with this process in
// the shell's place (no desktop needed): the token it makes is a primary
// one with exactly the rights asked for, and the program runs with it.
TEST(WindowsElevation, TheDesktopLaunchMakesAPrimaryTokenWithThoseRights) {
  TempDir tmp;
  std::string mark = tmp.file("отметка.txt");
  platform::win::DesktopCalls calls = platform::win::systemDesktopCalls();
  calls.getShellWindow = [] { return kShellWindow; };
  calls.getWindowThreadProcessId = [](HWND, DWORD* pid) -> DWORD {
    *pid = GetCurrentProcessId();
    return 1;
  };
  DWORD type = 0, granted = 0;
  bool read = false;
  const platform::win::DesktopCalls system = platform::win::systemDesktopCalls();
  calls.duplicateTokenEx = [&](HANDLE token, DWORD access, SECURITY_ATTRIBUTES* attributes,
                               SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE tokenType, HANDLE* out) -> BOOL {
    BOOL ok = system.duplicateTokenEx(token, access, attributes, level, tokenType, out);
    if (ok) {
      TOKEN_TYPE got{};
      DWORD n = 0;
      read = GetTokenInformation(*out, TokenType, &got, sizeof got, &n);
      type = static_cast<DWORD>(got);
      PUBLIC_OBJECT_BASIC_INFORMATION basic{};
      ULONG len = 0;
      if (NtQueryObject(*out, ObjectBasicInformation, &basic, sizeof basic, &len) == 0) granted = basic.GrantedAccess;
    }
    return ok;
  };
  base::Error err = platform::win::startAsDesktopUser(
      calls, kChild, "mark " + platform::quoteWindowsArg(mark) + " " + platform::quoteWindowsArg("--no-first-run"));
  ASSERT_FALSE(err) << err.str();
  ASSERT_TRUE(read) << "the new token could not be read";
  EXPECT_EQ(type, static_cast<DWORD>(TokenPrimary));
  EXPECT_EQ(granted, 0x018Bu) << "assign-primary, duplicate, query, adjust-default, adjust-session";
  ASSERT_TRUE(testutil::eventually([&] { return !markLines(mark).empty(); }, std::chrono::seconds(20)))
      << "the launch said yes, but the program never ran";
  EXPECT_EQ(markLines(mark), "--no-first-run\n");
}

namespace {

// The recording "sc.exe" in a folder of its own, first on the program's
// PATH; see tools/sc.cpp.
class RecordingSc {
 public:
  RecordingSc() {
    EXPECT_TRUE(CopyFileW(platform::win::widen(kSc).c_str(), platform::win::widen(dir_.file("sc.exe")).c_str(), FALSE));
  }
  void answer(const std::string& verb, const std::string& output, int code) {
    testutil::writeAll(dir_.file(verb + ".out"), output);
    testutil::writeAll(dir_.file(verb + ".code"), std::to_string(code));
  }
  // Once `after` was called, `verb` answers so.
  void answerAfter(const std::string& after, const std::string& verb, const std::string& output, int code) {
    testutil::writeAll(dir_.file(after + ".then." + verb + ".out"), output);
    testutil::writeAll(dir_.file(after + ".then." + verb + ".code"), std::to_string(code));
  }
  std::vector<std::string> lines() const {
    return base::split(base::trim(testutil::readAll(dir_.file("sc.log"))), "\n");
  }
  // Runs nerio.exe with the role; its exit code and what it printed.
  std::pair<int, std::string> run(const std::string& role) {
    TempDir home;
    platform::ProcessSpec nerio;
    nerio.exe = kNerio;
    nerio.args = {role};
    nerio.outputFile = home.file("nerio.out");
    nerio.extraEnv = {{"PATH", dir_.path() + ";" + platform::env("PATH")}, {"LOCALAPPDATA", home.path()}};
    auto started = platform::startProcess(nerio);
    EXPECT_TRUE(started.ok()) << started.err.str();
    if (!started.ok()) return {-1, ""};
    if (!started.val->waitFor(std::chrono::seconds(30))) {
      started.val->kill();
      (void)started.val->wait();  // killed: its exit says nothing
      return {-2, "timed out"};
    }
    base::Error e = started.val->wait();
    long long code = 0;
    if (e) base::parseInt64(e.str().substr(e.str().rfind(' ') + 1), code);
    return {static_cast<int>(code), testutil::readAll(home.file("nerio.out"))};
  }

 private:
  TempDir dir_;
};

const char* kSddlLine =
    "sc.exe sdset NerioVPN "
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPLOCRRC;;;IU)(A;;CCLCSWRPLOCRRC;;;SU)"
    "S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)";

}  // namespace

// Wine's sc.exe stores nothing for "failure" and does not know "failureflag",
// "config" or "sdset": the command lines are checked as a recording
// stand-in receives them, byte for byte as the raw command line.
TEST(WindowsServiceCommands, ScLinesThroughARecordingStandInBecauseWineScLacksConfigFailureSdset) {
  // Each argument is quoted by the standard rules: the service command's
  // inner quotes become \" and the whole value is quoted for its space.
  // The program knows its own path in the system's form, with backslashes.
  std::string self = kNerio;
  std::replace(self.begin(), self.end(), '/', '\\');
  const std::string binPath = "\"\\\"" + self + "\\\" --service\"";
  const std::vector<std::string> configure = {
      "sc.exe description NerioVPN \"Nerio VPN: защищённое соединение всего компьютера. Перезапускается сама.\"",
      "sc.exe failure NerioVPN reset= 86400 actions= restart/2000/restart/5000/restart/10000",
      "sc.exe failureflag NerioVPN 1", kSddlLine, "sc.exe start NerioVPN"};
  {
    // A fresh install whose start is refused: it ends there, before any
    // poll of the service's API.
    RecordingSc sc;
    sc.answer("query", "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n", 1060);
    sc.answer("start", "[SC] StartService FAILED 5:\r\n", 5);
    auto [code, out] = sc.run("--install");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "start: [SC] StartService FAILED 5:\r\n\n");
    std::vector<std::string> want = {"sc.exe query NerioVPN",
                                     "sc.exe create NerioVPN binPath= " + binPath +
                                         " start= auto DisplayName= \"Nerio VPN\""};
    want.insert(want.end(), configure.begin(), configure.end());
    EXPECT_EQ(sc.lines(), want);
  }
  const char* kStopped = "\r\nSERVICE_NAME: NerioVPN\r\n        STATE              : 1  STOPPED\r\n";
  {
    // An installed service is stopped, and updated once it has stopped.
    RecordingSc sc;
    sc.answer("query", "\r\nSERVICE_NAME: NerioVPN\r\n        STATE              : 4  RUNNING\r\n", 0);
    sc.answerAfter("stop", "query", kStopped, 0);
    sc.answer("start", "[SC] StartService FAILED 5:\r\n", 5);
    EXPECT_EQ(sc.run("--install").first, 1);
    std::vector<std::string> want = {"sc.exe query NerioVPN", "sc.exe stop NerioVPN", "sc.exe query NerioVPN",
                                     "sc.exe config NerioVPN binPath= " + binPath +
                                         " start= auto DisplayName= \"Nerio VPN\""};
    want.insert(want.end(), configure.begin(), configure.end());
    EXPECT_EQ(sc.lines(), want);
  }
  {
    RecordingSc sc;
    sc.answer("config", "[SC] ChangeServiceConfig FAILED 5:\r\n", 5);
    sc.answer("query", "SERVICE_NAME: NerioVPN\r\n", 0);
    sc.answerAfter("stop", "query", kStopped, 0);
    EXPECT_EQ(sc.run("--install"), (std::pair<int, std::string>{1, "config: [SC] ChangeServiceConfig FAILED 5:\r\n\n"}));
  }
  {
    RecordingSc sc;
    sc.answer("query", kStopped, 0);
    sc.answer("delete", "[SC] OpenService FAILED 1060:\r\n", 1060);
    EXPECT_EQ(sc.run("--uninstall"), (std::pair<int, std::string>{0, ""}));
    EXPECT_EQ(sc.lines(),
              (std::vector<std::string>{"sc.exe stop NerioVPN", "sc.exe query NerioVPN", "sc.exe delete NerioVPN"}));
  }
  {
    RecordingSc sc;
    sc.answer("start", "[SC] StartService FAILED 1056:\r\n", 1056);
    EXPECT_EQ(sc.run("--start"), (std::pair<int, std::string>{0, ""}));
    EXPECT_EQ(sc.lines(), std::vector<std::string>{"sc.exe start NerioVPN"});
  }
}
