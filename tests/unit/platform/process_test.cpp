// Child processes: whether a child has ended is the system's word, also
// before anyone has collected its exit.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace np = nerio::platform;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<np::Process> start(const std::vector<std::string>& args) {
  np::ProcessSpec spec;
  spec.exe = "/bin/sh";
  spec.args = args;
  auto r = np::startProcess(spec);
  EXPECT_TRUE(r.ok()) << r.err.str();
  return r.val;
}

// The state letter of /proc/PID/stat: 'Z' for a dead child nobody has
// collected; "" once it is gone.
std::string procState(int64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? "" : stat.substr(paren + 2, 1);
}

TEST(Process, ADeadChildHasEndedBeforeAnyoneCollectsIt) {
  auto p = start({"-c", "sleep 60"});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->exited());
  ASSERT_EQ(::kill(static_cast<pid_t>(p->pid()), SIGKILL), 0);
  ASSERT_TRUE(testutil::eventually([&] { return procState(p->pid()) == "Z"; }, 5s)) << procState(p->pid());
  // Dead and still uncollected: that is an ended child.
  EXPECT_TRUE(p->exited());
  EXPECT_EQ(procState(p->pid()), "Z") << "asking collected it";
  EXPECT_EQ(p->wait().str(), "signal: killed");
  EXPECT_EQ(procState(p->pid()), "");
  EXPECT_TRUE(p->exited());
}

TEST(Process, WaitsEndWithTheExitAndKillEndsTheChild) {
  struct Case {
    const char* script;
    std::string result;
  } cases[] = {{"exit 0", "<nil>"}, {"exit 3", "exit status 3"}, {"kill -TERM $$", "signal: terminated"}};
  for (const auto& c : cases) {
    auto p = start({"-c", c.script});
    ASSERT_TRUE(p);
    // Several waiters at once all see the one exit.
    auto other = std::async(std::launch::async, [&] { return p->wait().str(); });
    ASSERT_TRUE(p->waitFor(5s)) << c.script;
    EXPECT_EQ(p->wait().str(), c.result) << c.script;
    EXPECT_EQ(other.get(), c.result) << c.script;
  }
  auto p = start({"-c", "sleep 60"});
  ASSERT_TRUE(p);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->waitFor(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  p->kill();
  EXPECT_TRUE(p->waitFor(5s));
  EXPECT_EQ(p->wait().str(), "signal: killed");
  p->kill();  // collected: nothing to end, and no other process hit
  EXPECT_TRUE(p->exited());
}

TEST(Process, AChildNobodyWaitedForIsCollectedWhenItsObjectGoes) {
  int64_t pid = 0;
  {
    auto p = start({"-c", "exit 0"});
    ASSERT_TRUE(p);
    pid = p->pid();
    ASSERT_TRUE(testutil::eventually([&] { return procState(pid) == "Z"; }, 5s));
  }
  EXPECT_TRUE(testutil::eventually([&] { return procState(pid) == ""; }, 5s)) << procState(pid);
}

}  // namespace
