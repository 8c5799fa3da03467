// The elevation request of the launcher: every reason not to ask, checked
// in its order, and the one request it makes. The rights and the shell's
// prompt are stood in for (Wine and a root CI are always administrators,
// and nobody is there to answer a prompt); the request is recorded.
// The table rows name only what differs from a plain case; the rest keep
// their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

#include "engine/launcher.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/rights.h"
#include "platform/shell.h"
#ifdef _WIN32
#include "platform/process.h"
#include "platform/windows/wide.h"
#endif
#include "testutil/test_env.h"
#include "testutil/testutil.h"

using namespace nerio;
using namespace std::chrono_literals;
using testutil::TempDir;

namespace {

struct RunAsCall {
  std::string exe, params;
  int show = -1;
};

struct Case {
  const char* name;
  bool tunOff = false;
  bool admin = false;
  std::vector<std::string> args;
  // When set, the program's name: the arguments are then what the program
  // reads after that name from a command line of the name and `args`.
  const char* programName = nullptr;
  std::string noTun;      // NERIO_NO_TUN
  bool wintun = true;     // "wintun.dll" beside the core
  int shellAnswer = 42;   // what the shell's prompt gives back
  bool adminAsked = true;  // IsUserAnAdmin was consulted
  bool driverAsked = true;
  bool prompt = true;      // the shell was asked
  bool result = true;
};

// A failing case is named, not dumped as bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The arguments the program itself reads (what main() hands the launcher)
// when started by the name `name` with `args` after it.
std::vector<std::string> argsAfterName(const std::string& name, const std::vector<std::string>& args) {
#ifdef _WIN32
  std::string line = name;
  for (const auto& a : args) line += " " + platform::quoteWindowsArg(a);
  return platform::win::argsAfterProgramName(platform::win::widen(line));
#else
  std::vector<std::string> words = {name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return platform::programArgs(static_cast<int>(words.size()), argv.data());
#endif
}

class Elevation : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    savedNoTun_ = platform::env("NERIO_NO_TUN");
    env.setAdmin([this] {
      ++adminAsked;
      return GetParam().admin;
    });
    env.setTunDriver([this](const std::string& dir) {
      driverDirs.push_back(dir);
#ifdef _WIN32
      // The system's own check: "wintun.dll" in that folder.
      return platform::tunDriverPresent(dir);
#else
      // Here the system checks /dev/net/tun, which a test cannot take
      // away; the folder decides instead.
      return platform::fileExists(platform::joinPath(dir, "wintun.dll"));
#endif
    });
    env.setRunAs([this](const std::string& exe, const std::string& params, int show) {
      calls.push_back({exe, params, show});
      return GetParam().shellAnswer;
    });
    // The computer's own switch, "NERIO_NO_TUN", is read as the product
    // reads it.
    env.setAdapterForbidden(std::nullopt);
  }
  void TearDown() override { platform::setEnv("NERIO_NO_TUN", savedNoTun_); }

  testutil::TestEnv env;
  int adminAsked = 0;
  std::vector<std::string> driverDirs;
  std::vector<RunAsCall> calls;

 private:
  std::string savedNoTun_;
};

TEST_P(Elevation, AsksOnlyWhenNothingSpeaksAgainstIt) {
  const Case& c = GetParam();
  TempDir tmp;
  // A data folder with a space and Cyrillic, as a user's folder may have.
  std::string dir = platform::joinPath(tmp.path(), "Иван Петров");
  std::string coreDir = platform::joinPath(tmp.path(), "core");
  ASSERT_FALSE(platform::mkdirAll(dir));
  ASSERT_FALSE(platform::mkdirAll(coreDir));
  std::string core = platform::joinPath(coreDir, platform::coreFileName());
  testutil::writeAll(core, "core");
  if (c.wintun) testutil::writeAll(platform::joinPath(coreDir, "wintun.dll"), "driver");
  platform::setEnv("NERIO_NO_TUN", c.noTun);

  std::vector<std::string> args = c.programName ? argsAfterName(c.programName, c.args) : c.args;
  EXPECT_EQ(engine::relaunchElevated(env, dir, core, c.tunOff, args), c.result);

  EXPECT_EQ(adminAsked, c.adminAsked ? 1 : 0) << "IsUserAnAdmin";
  if (c.driverAsked) {
    EXPECT_EQ(driverDirs, std::vector<std::string>{coreDir}) << "the driver is looked for beside the core";
  } else {
    EXPECT_TRUE(driverDirs.empty());
  }
  if (!c.prompt) {
    EXPECT_TRUE(calls.empty()) << "no prompt";
    return;
  }
  ASSERT_EQ(calls.size(), 1u);
  std::string self = platform::selfExePath();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(calls[0].exe, self);
  EXPECT_EQ(calls[0].params, "--elevated \"--dir=" + dir + "\"");
  EXPECT_EQ(calls[0].show, 1) << "SW_SHOWNORMAL";
}

// Each "no" stops the checks after it; the first row of each kind shows
// where the checks stop.
INSTANTIATE_TEST_SUITE_P(
    Launcher, Elevation,
    ::testing::Values(
        // The server switched TUN mode off: the rights are not even asked.
        Case{.name = "TunOff", .tunOff = true, .adminAsked = false, .driverAsked = false, .prompt = false,
             .result = false},
        Case{.name = "TunOffAndAdministrator", .tunOff = true, .admin = true, .adminAsked = false,
             .driverAsked = false, .prompt = false, .result = false},
        Case{.name = "AlreadyAdministrator", .admin = true, .driverAsked = false, .prompt = false, .result = false},
        Case{.name = "ElevatedCopy", .args = {"--elevated"}, .driverAsked = false, .prompt = false, .result = false},
        Case{.name = "ElevatedMarkerAfterOtherArguments", .args = {"--x", "--elevated"}, .driverAsked = false,
             .prompt = false, .result = false},
        // The marker is compared byte for byte.
        Case{.name = "MarkerInOtherCaseIsNoMarker", .args = {"--ELEVATED"}},
        // A program that is itself called "--elevated" is no elevated
        // copy: its name is not one of its arguments.
        Case{.name = "ProgramNameIsNotAnArgument", .programName = "--elevated"},
        Case{.name = "ProgramNameIsNotAnArgumentButAnArgumentIs", .args = {"--elevated"},
             .programName = "--elevated", .driverAsked = false, .prompt = false, .result = false},
        Case{.name = "NoTunSet", .noTun = "1", .driverAsked = false, .prompt = false, .result = false},
        Case{.name = "NoTunAnyValue", .noTun = "нет", .driverAsked = false, .prompt = false, .result = false},
        Case{.name = "NoTunEmptyIsUnset", .noTun = ""},
        Case{.name = "NoDriverBesideTheCore", .wintun = false, .prompt = false, .result = false},
        // The prompt: above 32 the copy started; 32 and below it did not
        // (declined: 5, access denied; a missing program: 2).
        Case{.name = "PromptAccepted", .shellAnswer = 33},
        Case{.name = "PromptAnswer32", .shellAnswer = 32, .result = false},
        Case{.name = "PromptDeclined", .shellAnswer = 5, .result = false},
        Case{.name = "PromptFailed", .shellAnswer = 0, .result = false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The engine's API as the launcher's window wait reads it: the stamp of
// the page's last drawing, in Unix milliseconds (0: never).
class DrawnAt {
 public:
  DrawnAt() {
    svr_.Get("/api/uiseen", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(base::dumpJson(base::Json{{"at", at.load()}}), "application/json");
    });
    port = svr_.bind_to_any_port("127.0.0.1");
    if (port > 0) thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (port > 0 && !svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~DrawnAt() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port = -1;
  std::atomic<int64_t> at{0};

 private:
  httplib::Server svr_;
  std::thread thread_;
};

// The launcher waits 15 s for the window to draw its page. The wait is a
// duration: the date set an hour back or forward meanwhile neither makes
// it last an hour more nor ends it at once.
TEST(WindowWait, LastsItsTimeWhateverTheDateDoes) {
  struct Row {
    const char* name;
    std::chrono::hours step;  // of the date, a moment into the wait
    bool drawn;
  };
  for (const Row& c : {Row{"date an hour back", -1h, false}, Row{"date an hour forward", 1h, false},
                       Row{"drawn", 0h, true}}) {
    SCOPED_TRACE(c.name);
    base::ScaledClock clock(10);
    DrawnAt engineApi;
    ASSERT_GT(engineApi.port, 0);
    const base::TimePoint since = clock.wall();
    if (c.drawn) engineApi.at = base::unixMillis(since);
    const base::SteadyPoint start = clock.steady();
    std::atomic<bool> done{false};
    bool seen = !c.drawn;
    base::SteadyPoint end;
    std::thread waiter([&] {
      seen = engine::windowSeen(engineApi.port, since, 15s, clock);
      end = clock.steady();
      done = true;
    });
    std::this_thread::sleep_for(100ms);
    clock.stepWall(c.step);
    const bool ended = testutil::eventually([&] { return done.load(); }, 10s);
    // A wait stretched by the step would end only when the date is back.
    if (!ended) clock.stepWall(2h);
    waiter.join();
    ASSERT_TRUE(ended) << "the wait outlived its 15 s by the step of the date";
    EXPECT_EQ(seen, c.drawn);
    if (c.drawn) {
      EXPECT_LT(end - start, 5s);
    } else {
      EXPECT_GE(end - start, 15s) << "the wait was cut short";
      EXPECT_LT(end - start, 25s);
    }
  }
}

}  // namespace
