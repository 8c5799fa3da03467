// Fatal faults on Windows: the unhandled-exception filter writes the fault
// with its address and the stack, abort() is written down too, a thrown
// exception keeps the stack of its throw; and the real engine, faulted from
// outside, leaves "crash.txt" and its alive mark and reports both at its
// next start.
#include <gtest/gtest.h>

#include <regex>

#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/windows/wide.h"
#include "testutil/testutil.h"

using namespace nerio;
using testutil::TempDir;

namespace {

struct Outcome {
  base::Error exit;
  std::string output;
};

Outcome runChild(const TempDir& tmp, const std::vector<std::string>& args) {
  platform::ProcessSpec childRun;
  childRun.exe = WINTEST_CHILD;
  childRun.args = args;
  childRun.outputFile = tmp.file("child.out");
  auto p = platform::startProcess(childRun);
  EXPECT_TRUE(p.ok()) << p.err.str();
  if (!p.ok()) return {};
  Outcome o;
  o.exit = p.val->wait();
  o.output = testutil::readAll(tmp.file("child.out"));
  return o;
}

// A user-mode engine in `localAppData`, found through its "port" file.
class Engine {
 public:
  explicit Engine(const std::string& localAppData) : dir_(platform::joinPath(localAppData, "Nerio")) {
    platform::ProcessSpec childRun;
    childRun.exe = NERIO_EXE;
    childRun.args = {"--engine"};
    childRun.extraEnv = {{"LOCALAPPDATA", localAppData}};
    auto p = platform::startProcess(childRun);
    EXPECT_TRUE(p.ok()) << p.err.str();
    proc_ = p.val;
  }
  ~Engine() {
    if (proc_ && !proc_->exited()) {
      testutil::writeAll(file("quit"), "");
      if (!proc_->waitFor(std::chrono::seconds(10))) proc_->kill();
    }
  }
  bool started() {
    return proc_ && testutil::eventually([&] { return platform::fileExists(file("port")); },
                                         std::chrono::seconds(20));
  }
  std::string file(const std::string& name) const { return platform::joinPath(dir_, name); }
  std::string journal() const { return testutil::readAll(file("journal.txt")); }
  platform::Process& proc() { return *proc_; }

 private:
  std::string dir_;
  std::shared_ptr<platform::Process> proc_;
};

// Makes the process fault: a thread of its own starts at address zero.
bool faultFromOutside(int64_t pid) {
  HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  HANDLE t = CreateRemoteThread(h, nullptr, 0, nullptr, nullptr, 0, nullptr);
  bool ok = t != nullptr;
  if (t) CloseHandle(t);
  CloseHandle(h);
  return ok;
}

}  // namespace

TEST(WindowsCrash, AnAccessViolationIsWrittenWithItsAddressAndStack) {
  TempDir tmp;
  std::string file = tmp.file("crash.txt");
  Outcome o = runChild(tmp, {"crash", file});
  EXPECT_EQ(o.exit.str(), "exit status " + std::to_string(0xC0000005u));
  std::string text = testutil::readAll(file);
  EXPECT_TRUE(base::startsWith(text, "exception 0xc0000005 (access violation) at 0x")) << text;
  EXPECT_TRUE(base::contains(text.substr(0, text.find('\n')), ", writing 0x0")) << text;
  // The stack starts at the faulting instruction, inside the child.
  std::vector<std::string> lines = base::split(text, "\n");
  ASSERT_GE(lines.size(), 3u) << text;
  EXPECT_TRUE(base::startsWith(lines[1], "  wintest_child.exe+0x")) << text;
  // The journal's line: its local time, then the fault.
  std::string journal = testutil::readAll(file + ".journal");
  EXPECT_TRUE(std::regex_match(journal, std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d ПАНИКА main: exception 0xc0000005 .*\n)")))
      << journal;
}

TEST(WindowsCrash, AbortIsWrittenDown) {
  TempDir tmp;
  std::string file = tmp.file("crash.txt");
  Outcome o = runChild(tmp, {"abort", file});
  EXPECT_TRUE(o.exit) << "abort ends the process with a failure";
  std::string text = testutil::readAll(file);
  EXPECT_TRUE(base::startsWith(text, "abort\n  ")) << text;
}

// Frames are named by module and offset (a stripped build has no names
// beyond its exports); the walk starts in the calling program.
TEST(WindowsCrash, AStackStartsInTheProgram) {
  TempDir tmp;
  Outcome o = runChild(tmp, {"stack"});
  EXPECT_FALSE(o.exit) << o.exit.str();
  EXPECT_TRUE(base::startsWith(o.output, "  wintest_child.exe+0x")) << o.output;
  EXPECT_GE(base::split(o.output, "\n").size(), 3u) << o.output;
}

TEST(WindowsCrash, TheEngineWritesItsFaultAndReportsItNextTime) {
  TempDir tmp;
  std::string local = platform::joinPath(tmp.path(), "Иван\\AppData\\Local");
  {
    Engine e(local);
    ASSERT_TRUE(e.started()) << e.journal();
    ASSERT_TRUE(faultFromOutside(e.proc().pid()));
    ASSERT_TRUE(e.proc().waitFor(std::chrono::seconds(10)));
    EXPECT_TRUE(base::contains(e.journal(), " ПАНИКА main: exception 0xc0000005 (access violation) at 0x0"))
        << e.journal();
    EXPECT_TRUE(base::startsWith(testutil::readAll(e.file("crash.txt")), "exception 0xc0000005")) << e.file("crash.txt");
    EXPECT_TRUE(platform::fileExists(e.file("alive")));
  }
  Engine e(local);
  ASSERT_TRUE(e.started());
  ASSERT_TRUE(testutil::eventually([&] { return base::contains(e.journal(), "прошлый сеанс оборвался"); }));
  EXPECT_TRUE(base::contains(e.journal(), "отчёт: прошлый сеанс оборвался {\"crash\":\"exception 0xc0000005"))
      << e.journal();
  EXPECT_FALSE(platform::fileExists(e.file("crash.txt")));
}
