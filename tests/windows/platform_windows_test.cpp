// The Windows side of the platform layer, run as a Windows program: folders
// and files in a Cyrillic user folder, child processes with hidden windows
// and captured output, the tool runner, interfaces, rights and the shell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "engine/app.h"
#include "engine/fingerprint.h"
#include "engine/journal.h"
#include "engine/launcher.h"
#include "engine/state.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/rights.h"
#include "platform/shell.h"
#include "platform/windows/wide.h"
#include "testutil/testutil.h"

using namespace nerio;
using testutil::TempDir;

namespace {

const std::string kChild = WINTEST_CHILD;

// Sets an environment variable for the test's duration ("" unsets it).
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value) : name_(name), old_(platform::env(name.c_str())) {
    platform::setEnv(name_, value);
  }
  ~ScopedEnv() { platform::setEnv(name_, old_); }

 private:
  std::string name_, old_;
};

struct ChildRun {
  std::string output;
  base::Error exit;
};

// Runs the child program with `args` and collects what it wrote.
ChildRun runChild(const TempDir& dir, const std::vector<std::string>& args,
             std::vector<std::pair<std::string, std::string>> env = {}, const std::string& workDir = "") {
  platform::ProcessSpec childRun;
  childRun.exe = kChild;
  childRun.args = args;
  childRun.outputFile = dir.file("child.out");
  childRun.extraEnv = std::move(env);
  childRun.workDir = workDir;
  auto started = platform::startProcess(childRun);
  EXPECT_TRUE(started.ok()) << started.err.str();
  if (!started.ok()) return {};
  ChildRun r;
  r.exit = started.val->wait();
  r.output = testutil::readAll(dir.file("child.out"));
  return r;
}

}  // namespace

TEST(WindowsFolders, UserAndServiceFoldersFollowTheirVariables) {
  TempDir tmp;
  std::string local = platform::joinPath(tmp.path(), "Иван\\AppData\\Local");
  {
    ScopedEnv a("LOCALAPPDATA", local);
    ScopedEnv b("ProgramData", "");
    EXPECT_EQ(engine::userDir(), local + "\\Nerio");
    // Without ProgramData the service keeps its data in the user's folder.
    EXPECT_EQ(engine::serviceDir(), local + "\\Nerio");
  }
  {
    ScopedEnv a("LOCALAPPDATA", "");
    ScopedEnv b("ProgramData", "C:\\ProgramData");
    EXPECT_EQ(engine::userDir(), platform::tempDir() + "\\Nerio");
    EXPECT_EQ(engine::serviceDir(), "C:\\ProgramData\\Nerio");
  }
  EXPECT_STREQ(platform::coreFileName(), "xray.exe");
  EXPECT_TRUE(base::endsWith(platform::selfExePath(), "\\platform_windows_test.exe")) << platform::selfExePath();
  EXPECT_EQ(engine::corePath(local), local + "\\xray.exe");
}

TEST(WindowsFiles, WorkInACyrillicFolder) {
  TempDir tmp;
  std::string dir = platform::joinPath(tmp.path(), "Иван\\AppData\\Local\\Nerio");
  ASSERT_FALSE(platform::mkdirAll(dir));
  EXPECT_TRUE(platform::dirExists(dir));
  std::string f = platform::joinPath(dir, "журнал.txt");
  ASSERT_FALSE(platform::writeFile(f, "первая строка\n", true));
  ASSERT_FALSE(platform::appendFile(f, "вторая\n"));
  EXPECT_EQ(platform::readFile(f).val, "первая строка\nвторая\n");
  EXPECT_EQ(platform::fileSize(f), static_cast<int64_t>(std::string("первая строка\nвторая\n").size()));
  // Rewriting a longer file cuts it to the new length.
  ASSERT_FALSE(platform::writeFile(f, "коротко"));
  EXPECT_EQ(platform::readFile(f).val, "коротко");
  EXPECT_EQ(platform::readFile(f, 4).val, "ко");

  // A file held open by the journal can still be renamed and replaced.
  auto held = platform::openAppend(f);
  ASSERT_TRUE(held);
  held->write("!");
  std::string g = platform::joinPath(dir, "второй.txt");
  ASSERT_FALSE(platform::writeFile(g, "старое"));
  EXPECT_FALSE(platform::renameReplace(f, g));
  EXPECT_EQ(platform::readFile(g).val, "коротко!");
  EXPECT_FALSE(platform::fileExists(f));
  held.reset();

  auto made = platform::createExclusive(platform::joinPath(dir, "новый.part"), 0700);
  ASSERT_TRUE(made.ok()) << made.err.str();
  EXPECT_TRUE(made.val->write("данные"));
  EXPECT_TRUE(made.val->close());
  EXPECT_FALSE(platform::createExclusive(platform::joinPath(dir, "новый.part"), 0700).ok());

  base::Error missing = platform::readFile(platform::joinPath(dir, "нет.txt")).err;
  ASSERT_TRUE(missing);
  EXPECT_TRUE(base::contains(missing.str(), "нет.txt: ")) << missing.str();
  EXPECT_EQ(platform::fileSize(platform::joinPath(dir, "нет.txt")), -1);

  EXPECT_FALSE(platform::removeFile(g));
  EXPECT_FALSE(platform::removeAll(platform::joinPath(tmp.path(), "Иван")));
  EXPECT_FALSE(platform::dirExists(dir));
  EXPECT_FALSE(platform::removeAll(platform::joinPath(tmp.path(), "Иван")));  // already gone
}

TEST(WindowsFiles, TheStateAndTheJournalLiveInACyrillicFolder) {
  TempDir tmp;
  std::string dir = platform::joinPath(tmp.path(), "Иван\\Nerio");
  ASSERT_FALSE(platform::mkdirAll(dir));
  {
    engine::App app(dir, platform::joinPath(dir, "xray.exe"), false);
    base::MutexLock l(app.mu);
    app.stateLocked().Key = "11111111-2222-3333-4444-555555555555";
    app.save();
  }
  engine::App again(dir, platform::joinPath(dir, "xray.exe"), false);
  again.load();
  {
    base::MutexLock l(again.mu);
    EXPECT_EQ(again.stateLocked().Key, "11111111-2222-3333-4444-555555555555");
  }
  engine::journalInit(dir);
  engine::jlog("проверка %s", "журнала");
  std::string journal = testutil::readAll(platform::joinPath(dir, "journal.txt"));
  EXPECT_TRUE(base::endsWith(journal, " проверка журнала\n")) << journal;
}

TEST(WindowsProcess, ArgumentsSurviveTheCommandLine) {
  TempDir tmp;
  std::vector<std::string> args = {"plain",   "with space", "",   "quote\"inside", "trailing\\",
                                   "a\\\\b c", "Иван",       "\t", "--app=http://127.0.0.1:1/"};
  std::vector<std::string> full = {"args"};
  full.insert(full.end(), args.begin(), args.end());
  ChildRun r = runChild(tmp, full);
  EXPECT_FALSE(r.exit) << r.exit.str();
  EXPECT_EQ(r.output, base::join(args, "\n") + "\n");
}

TEST(WindowsProcess, OutputErrorsEnvironmentAndFolder) {
  TempDir tmp;
  EXPECT_EQ(runChild(tmp, {"out", "на выход"}).output, "на выход");
  EXPECT_EQ(runChild(tmp, {"err", "в ошибки"}).output, "в ошибки");
  // An extra entry replaces ours whatever the letter case of its name.
  ScopedEnv mine("NERIO_TEST_VAR", "ours");
  EXPECT_EQ(runChild(tmp, {"env", "NERIO_TEST_VAR"}, {{"nerio_test_var", "Иван"}}).output, "Иван");
  EXPECT_EQ(runChild(tmp, {"env", "NERIO_TEST_VAR"}).output, "ours");
  std::string cyr = platform::joinPath(tmp.path(), "папка");
  ASSERT_FALSE(platform::mkdirAll(cyr));
  EXPECT_EQ(runChild(tmp, {"cwd"}, {}, cyr).output, cyr);
  EXPECT_EQ(runChild(tmp, {"exit", "7"}).exit.str(), "exit status 7");
}

TEST(WindowsProcess, TheWindowIsHiddenUnlessTheUserIsMeantToSeeIt) {
  TempDir tmp;
  ChildRun r = runChild(tmp, {"window"});
  // SW_HIDE asked through STARTF_USESHOWWINDOW; CREATE_NO_WINDOW leaves a
  // console program without a console window.
  EXPECT_TRUE(base::startsWith(r.output, "show=0 useshow=1")) << r.output;
  EXPECT_TRUE(base::contains(r.output, "console=0")) << r.output;

  // The browser shows its window as it would itself choose.
  platform::ProcessSpec childRun;
  childRun.exe = kChild;
  childRun.args = {"window"};
  childRun.outputFile = tmp.file("visible.out");
  childRun.visible = true;
  auto p = platform::startProcess(childRun);
  ASSERT_TRUE(p.ok()) << p.err.str();
  (void)p.val->wait();  // the child's answer is its output, read below
  std::string out = testutil::readAll(tmp.file("visible.out"));
  EXPECT_TRUE(base::contains(out, " useshow=0 ")) << out;
}

TEST(WindowsProcess, ACoreInACyrillicFolder) {
  // The core lives in the user's data folder, its path and its folder of
  // data files handed over in the environment.
  TempDir tmp;
  std::string dir = platform::joinPath(tmp.path(), "Иван\\AppData\\Local\\Nerio");
  ASSERT_FALSE(platform::mkdirAll(dir));
  std::string core = platform::joinPath(dir, "xray.exe");
  ASSERT_TRUE(CopyFileW(platform::win::widen(kChild).c_str(), platform::win::widen(core).c_str(), FALSE));
  platform::ProcessSpec childRun;
  childRun.exe = core;
  childRun.args = {"env", "XRAY_LOCATION_ASSET"};
  childRun.workDir = dir;
  childRun.outputFile = platform::joinPath(dir, "core0.out");
  childRun.extraEnv = {{"XRAY_LOCATION_ASSET", dir}};
  auto p = platform::startProcess(childRun);
  ASSERT_TRUE(p.ok()) << p.err.str();
  EXPECT_FALSE(p.val->wait());
  EXPECT_EQ(testutil::readAll(childRun.outputFile), dir);
}

TEST(WindowsProcess, KillWaitAndAMissingProgram) {
  platform::ProcessSpec childRun;
  childRun.exe = kChild;
  childRun.args = {"sleep", "60000"};
  auto started = platform::startProcess(childRun);
  ASSERT_TRUE(started.ok()) << started.err.str();
  auto& p = *started.val;
  EXPECT_GT(p.pid(), 0);
  EXPECT_FALSE(p.exited());
  EXPECT_FALSE(p.waitFor(std::chrono::milliseconds(50)));
  p.kill();
  EXPECT_TRUE(p.waitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(p.exited());
  EXPECT_EQ(p.wait().str(), "exit status 1");

  childRun.exe = "C:\\нет\\такой\\программы.exe";
  auto missing = platform::startProcess(childRun);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::startsWith(missing.err.str(), "start C:\\нет\\такой\\программы.exe: ")) << missing.err.str();
}

namespace {

// A kill-on-close job, as a terminal, an installer or envrun puts the
// programs it starts in.
HANDLE killOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  EXPECT_TRUE(job && SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info));
  return job;
}

// Starts the child program with `args`, inside `job` when one is given
// from its first instruction on; its process handle.
HANDLE startChildIn(HANDLE job, const std::vector<std::string>& args) {
  std::string line = platform::quoteWindowsArg(kChild);
  for (const auto& a : args) line += " " + platform::quoteWindowsArg(a);
  std::wstring cmd = platform::win::widen(line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                      nullptr, &si, &pi))
    return nullptr;
  if (job) {
    EXPECT_TRUE(AssignProcessToJobObject(job, pi.hProcess));
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

}  // namespace

// The engine starts its core bound to itself: killed (TerminateProcess,
// as the task manager or a crash ends it), it leaves no core holding the
// core's ports. A stand-in engine (the child program) starts a stand-in
// core (the child again, asleep) through the platform layer and is killed.
TEST(WindowsProcess, ABoundChildEndsWhenItsParentIsKilled) {
  struct Case {
    const char* what;
    bool bound;        // ProcessSpec::endsWithUs
    bool parentInJob;  // the engine itself runs in a job of somebody else's
    bool childEnds;
  };
  const Case cases[] = {
      {"bound", true, false, true},
      {"bound, the parent inside a job of its own", true, true, true},
      {"not bound: the child outlives its parent", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    HANDLE outer = c.parentInJob ? killOnCloseJob() : nullptr;
    HANDLE parent = startChildIn(outer, {"spawn", tmp.file("pid"), c.bound ? "bound" : "free", kChild, "sleep", "60000"});
    ASSERT_TRUE(parent);
    DWORD pid = 0;
    ASSERT_TRUE(testutil::eventually([&] {
      pid = static_cast<DWORD>(std::atoi(testutil::readAll(tmp.file("pid")).c_str()));
      return pid != 0;
    })) << "the parent never started its child";
    HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    ASSERT_TRUE(child);
    EXPECT_EQ(WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the child runs";

    ASSERT_TRUE(TerminateProcess(parent, 1));
    EXPECT_EQ(WaitForSingleObject(parent, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    // The job that outlives the parent (the outer one) must not be what
    // ends the child: it is still open here.
    bool ended = WaitForSingleObject(child, 1000) == WAIT_OBJECT_0;
    EXPECT_EQ(ended, c.childEnds);

    TerminateProcess(child, 1);
    WaitForSingleObject(child, 10000);
    CloseHandle(child);
    CloseHandle(parent);
    if (outer) CloseHandle(outer);
  }
}

TEST(WindowsProcess, ToolsAreFoundOnThePath) {
  // The child stands in for a tool: found by its bare name through PATH
  // and PATHEXT, its output collected, its exit code kept.
  std::string dir = platform::dirName(kChild);
  ScopedEnv path("PATH", dir + ";" + platform::env("PATH"));
  platform::ToolResult ok = platform::runTool("wintest_child", {"out", "от инструмента"});
  EXPECT_FALSE(ok.err) << ok.err.str();
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.output, "от инструмента");
  platform::ToolResult failed = platform::runTool("wintest_child", {"exit", "3"});
  EXPECT_EQ(failed.exitCode, 3);
  EXPECT_EQ(failed.err.str(), "exit status 3");
  platform::ToolResult missing = platform::runTool("nerio-no-such-tool", {});
  EXPECT_EQ(missing.err.str(), "exec: \"nerio-no-such-tool\": executable file not found in %PATH%");
}

TEST(WindowsNet, InterfacesAndTheFingerprint) {
  auto list = platform::interfaces();
  ASSERT_FALSE(list.empty());
  bool loopback = false;
  for (const auto& i : list) {
    EXPECT_FALSE(i.name.empty());
    if (!i.loopback) continue;
    for (const auto& n : i.v4)
      loopback |= n.ip[0] == 127 && n.mask[0] == 255 && n.mask[1] == 0 && n.mask[3] == 0;
  }
  EXPECT_TRUE(loopback) << "no loopback interface with 127.x/8";
  // The fingerprint leaves out loopback interfaces.
  EXPECT_FALSE(base::contains(engine::netFingerprint(engine::realEnv()), "127.0.0.0")) << engine::netFingerprint(engine::realEnv());
}

TEST(WindowsRights, AdministratorAndTheAdapterDriver) {
  // Wine runs every program with administrator rights.
  EXPECT_TRUE(platform::isAdmin());
  TempDir tmp;
  EXPECT_FALSE(platform::tunDriverPresent(tmp.path()));
  testutil::writeAll(tmp.file("wintun.dll"), "x");
  EXPECT_TRUE(platform::tunDriverPresent(tmp.path()));
}

TEST(WindowsShell, BrowsersAndFailuresOfTheShell) {
  EXPECT_EQ(platform::browserCandidates(),
            (std::vector<std::string>{"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                                      "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
                                      "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                                      "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe"}));
  TempDir tmp;
  base::Error e = platform::openExternal(tmp.file("нет-такого.nerio-none"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::startsWith(e.str(), "ShellExecute ")) << e.str();
  EXPECT_LE(platform::shellRunAs(tmp.file("нет.exe"), "", SW_HIDE), 32);
}
