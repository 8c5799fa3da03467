// The service under Wine's own service manager, watched from Linux:
// "--install", "--start", stop controls, "--uninstall", "--service" from a
// console, and the launcher handing the user's key to the service.
//
// Wine's sc.exe lacks "config", "failureflag" and "sdset", stores no
// "failure", and shows a failed start's or delete's error code (1056,
// 1060) only on Wine's debug channel: where a test needs those, a stand-in
// "sc.exe" (tests/windows/tools/sc_gaps.cpp) that passes every other verb to
// Wine's is put first on the PATH. The exact command lines are tested
// apart, through a recording stand-in.
//
// A Wine session ends when its last program exits and then kills its
// services, and services auto-start with the next one: the persistent
// wineserver of wine-prefix.sh keeps one session for the whole test, and
// every test leaves the service uninstalled.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/strings.h"
#include "doubles/service/service_env.h"
#include "engine/launcher.h"
#include "platform/files.h"
#include "platform/process.h"
#include "testutil/engine_proc.h"
#include "testutil/testutil.h"
#include "wine/wine_run.h"

using namespace nerio;
using namespace std::chrono_literals;
using testutil::TempDir;
using testutil::winPath;

namespace {

constexpr int kServicePort = 10815;
const std::string kSessionEnv = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment";

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

class WineService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wine_.ok()) GTEST_SKIP() << "NERIO_WINDOWS_BUILD does not name a Windows build with nerio.exe";
    ASSERT_EQ(wine_.prepare(), "");
    ASSERT_FALSE(engine::apiAlive(kServicePort)) << "port 10815 must be free for this test";
    nerio({"--uninstall"}, true);
    // A key an earlier run left with the service would keep it from taking
    // the user's.
    for (const char* base : {"/users/Public/Nerio", "/ProgramData/Nerio"})
      ASSERT_FALSE(platform::removeAll(wine_.driveC() + base)) << base;
  }
  // Wine's sc.exe with its window, and its output and exit code.
  std::pair<int, std::string> sc(const std::vector<std::string>& args) {
    std::vector<std::string> run = {"sc"};
    run.insert(run.end(), args.begin(), args.end());
    return wine_.run(run);
  }
  std::string child() const { return wine_.build() + "/tests/windows/wintest_child.exe"; }
  void TearDown() override {
    if (!wine_.ok()) return;
    auto [code, out] = nerio({"--uninstall"}, true);
    EXPECT_EQ(code, 0) << out;
    if (sessionEnv_) {
      wine_.run({"reg", "delete", kSessionEnv, "/v", "NERIO_SETTINGS", "/f"});
      restartSession();
    }
    EXPECT_TRUE(testutil::eventually([] { return !engine::apiAlive(kServicePort); }, 10s));
  }

  // `nerio.exe` with `args`, the sc.exe stand-in first on the PATH when
  // `gaps` is set.
  std::pair<int, std::string> nerio(const std::vector<std::string>& args, bool gaps = false) {
    std::vector<std::string> run = {wine_.envrun()};
    if (gaps)
      run.push_back("PATH=" + winPath(wine_.build() + "/tests/windows/sc-gaps") + ";C:\\windows\\system32;C:\\windows");
    run.push_back("--");
    run.push_back(wine_.nerioExe());
    run.insert(run.end(), args.begin(), args.end());
    return wine_.run(run, 90);
  }
  std::string state() {
    auto [code, out] = wine_.run({"sc", "query", "NerioVPN"});
    size_t p = out.find("STATE");
    if (p == std::string::npos) return out;
    return base::trim(out.substr(p, out.find('\n', p) - p));
  }
  // The service's folder: Wine's data folder for all users.
  std::string serviceJournal(const std::string& suffix = "") {
    std::string j = serviceFile("journal.txt" + suffix);
    return j.empty() ? "" : testutil::readAll(j);
  }
  // A file of the service's folder, in the one of the two that has a
  // journal; "" when neither has.
  std::string serviceFile(const std::string& name) {
    for (const char* base : {"/users/Public/Nerio", "/ProgramData/Nerio"})
      if (platform::fileExists(wine_.driveC() + base + "/journal.txt")) return wine_.driveC() + base + "/" + name;
    return "";
  }
  // The sc.exe stand-in that goes to the service manager itself for
  // "stop" and prints its error code, as Windows' does.
  std::string gapsSc() const { return wine_.build() + "/tests/windows/sc-gaps/sc.exe"; }
  // Services take their environment from the registry's, read once per
  // session: a new session makes them see a change.
  void restartSession() {
    platform::runTool("wineserver", {"-k"});
    ASSERT_EQ(wine_.prepare(), "");
  }
  void giveServiceSettings(const std::string& file) {
    auto [code, out] = wine_.run({"reg", "add", kSessionEnv, "/v", "NERIO_SETTINGS", "/t", "REG_SZ", "/d",
                                  winPath(file), "/f"});
    ASSERT_EQ(code, 0) << out;
    sessionEnv_ = true;
    restartSession();
  }

  testutil::WineRun wine_;
  bool sessionEnv_ = false;
};

}  // namespace

TEST_F(WineService, InstallStartStopAndUninstall) {
  auto [code, out] = nerio({"--install"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(base::contains(out, "служба работает")) << out;
  EXPECT_TRUE(base::contains(state(), "RUNNING")) << state();
  // Its engine answers from Linux, as the service's.
  ASSERT_TRUE(engine::apiAlive(kServicePort));
  base::Json st = base::parseJson(testutil::apiCall(kServicePort, "GET", "/api/state").body);
  EXPECT_EQ(st.value("version", ""), "2.4.2");
  EXPECT_TRUE(base::contains(serviceJournal(), "· служба: true ·")) << serviceJournal();

  auto [startCode, startOut] = nerio({"--start"}, true);
  EXPECT_EQ(startCode, 0) << "a running service is started: " << startOut;

  // A second install stops, updates and starts it again.
  auto [again, againOut] = nerio({"--install"}, true);
  EXPECT_EQ(again, 0) << againOut;
  EXPECT_TRUE(base::contains(againOut, "служба работает")) << againOut;
  // The journal of the run before was set aside as the new run began.
  EXPECT_EQ(count(serviceJournal(), "· служба: true ·"), 1) << serviceJournal();
  EXPECT_TRUE(base::contains(serviceJournal(".prev"), "· служба: true ·"));

  // A stop control: the engine disconnects, and only then is stopped
  // reported. A second stop is refused by the service manager, whether it
  // finds the service still stopping (1061) or stopped already (1062); it
  // never reaches the engine. (That stopped waits for the engine however
  // long it takes, and the 1061 of a stop while stopping, are proved with a
  // held engine in tests/windows/service_control_windows_test.cpp.)
  ASSERT_TRUE(platform::fileExists(serviceFile("port"))) << "the running engine's port file";
  ASSERT_TRUE(platform::fileExists(serviceFile("alive"))) << "the running engine's alive mark";
  auto [stopCode, stopOut] = wine_.run({gapsSc(), "stop", "NerioVPN"});
  EXPECT_EQ(stopCode, 0) << stopOut;
  EXPECT_TRUE(base::contains(stopOut, "STOP_PENDING")) << stopOut;
  auto [second, secondOut] = wine_.run({gapsSc(), "stop", "NerioVPN"});
  // Wine hands its Linux caller only the exit code's low byte: the code is
  // read from what the stand-in printed.
  EXPECT_NE(second, 0) << secondOut;
  EXPECT_TRUE(base::contains(secondOut, "[SC] ControlService FAILED 1061:") ||
              base::contains(secondOut, "[SC] ControlService FAILED 1062:"))
      << secondOut;
  // Read the moment stopped shows: the engine's way out is behind it.
  std::string journal;
  bool portLeft = true, aliveLeft = true;
  ASSERT_TRUE(testutil::eventually(
      [&] {
        if (!base::contains(state(), "STOPPED")) return false;
        journal = serviceJournal();
        portLeft = platform::fileExists(serviceFile("port"));
        aliveLeft = platform::fileExists(serviceFile("alive"));
        return true;
      },
      15s))
      << state();
  EXPECT_EQ(count(journal, "служба: просьба остановиться"), 1) << journal;
  size_t asked = journal.find("служба: просьба остановиться");
  EXPECT_NE(journal.find("отключение (connected=false)", asked), std::string::npos) << journal;
  EXPECT_FALSE(portLeft) << "stopped before the engine removed its port file";
  EXPECT_FALSE(aliveLeft) << "stopped before the engine took its alive mark off";
  EXPECT_FALSE(engine::apiAlive(kServicePort));

  auto [un, unOut] = nerio({"--uninstall"});
  EXPECT_EQ(un, 0) << unOut;
  EXPECT_TRUE(base::contains(state(), "1060")) << state();
  auto [un2, un2Out] = nerio({"--uninstall"}, true);
  EXPECT_EQ(un2, 0) << "nothing installed: " << un2Out;
}

TEST_F(WineService, FromAConsoleItRunsInTheForeground) {
  TempDir home;
  auto p = wine_.start({wine_.nerioExe(), "--service"}, home.file("out"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(testutil::eventually([] { return engine::apiAlive(kServicePort); }, 20s))
      << testutil::readAll(home.file("out"));
  EXPECT_TRUE(base::contains(testutil::readAll(home.file("out")), "не служба:")) << testutil::readAll(home.file("out"));
  EXPECT_TRUE(base::contains(serviceJournal(), "· служба: true ·"));
  p->kill();
  p->waitFor(10s);
}

TEST_F(WineService, TheLauncherHandsTheKeyToTheService) {
  doubles::ServiceEnv env;
  ASSERT_TRUE(env.ok()) << env.error();
  const std::string key = "6f1c2b3a-9d8e-4f70-8a1b-2c3d4e5f6a7b";
  env.svc.on("", "/sub", doubles::Answer(200, "vless://" + key + "@198.18.1.1:443?security=tls&type=ws#Один\n"));
  TempDir home;
  base::Json settings = env.engineSettings();
  settings["caFile"] = winPath(base::settings().caFile);
  testutil::writeAll(home.file("settings.json"), base::dumpJson(settings));
  giveServiceSettings(home.file("settings.json"));
  auto [code, out] = nerio({"--install"});
  ASSERT_EQ(code, 0) << out;

  std::string local = home.path() + "/AppData/Local";
  ASSERT_FALSE(platform::mkdirAll(local + "/Nerio"));
  testutil::writeAll(local + "/Nerio/state.json", R"({"key":")" + key + R"(","expire":0,"nodes":[],"selected":0})");
  auto launcher = wine_.start({wine_.envrun(), "LOCALAPPDATA=" + winPath(local), "--", wine_.nerioExe()},
                              home.file("launcher.out"));
  ASSERT_TRUE(launcher);
  EXPECT_TRUE(testutil::eventually([&] { return platform::fileExists(local + "/Nerio/state.json.перенесён-в-службу"); },
                                   30s))
      << testutil::readAll(home.file("launcher.out")) << serviceJournal();
  EXPECT_FALSE(platform::fileExists(local + "/Nerio/state.json"));
  base::Json st = base::parseJson(testutil::apiCall(kServicePort, "GET", "/api/state").body);
  EXPECT_EQ(st.value("key", ""), key) << st.dump();
  // The window is opened on the service's port: with no browser here the
  // launcher, finding no window drawn, says so to that engine.
  EXPECT_TRUE(testutil::eventually([&] { return base::contains(serviceJournal(), "окно не отрисовалось"); }, 40s))
      << serviceJournal();
  launcher->kill();
  launcher->waitFor(10s);
}

// An upgrade: the new version's installer runs the old one's "--uninstall"
// and then its own "--install", back to back, with nothing connected.
// "--uninstall" returns only once the service is gone; an older version's
// uninstaller asked the service manager to stop and delete it and did not
// wait: the deletion is then still pending while the old process exits,
// and no service of that name can be created before it completes.
TEST_F(WineService, AnUpgradeOverARunningServiceLeavesItRunning) {
  struct Case {
    const char* what;
    bool olderUninstall;  // "sc stop" and "sc delete", nothing waited for
  };
  const Case cases[] = {
      {"back to back", false},
      {"after an uninstaller that does not wait", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [code, out] = nerio({"--install"}, true);
    ASSERT_EQ(code, 0) << out;
    ASSERT_TRUE(base::contains(state(), "RUNNING")) << state();

    if (c.olderUninstall) {
      sc({"stop", "NerioVPN"});
      sc({"delete", "NerioVPN"});
    } else {
      auto [un, unOut] = nerio({"--uninstall"}, true);
      EXPECT_EQ(un, 0) << unOut;
      EXPECT_TRUE(base::contains(state(), "1060")) << "gone once --uninstall returned: " << state();
    }
    auto [in, inOut] = nerio({"--install"}, true);
    EXPECT_EQ(in, 0) << inOut;
    EXPECT_TRUE(base::contains(inOut, "служба работает")) << inOut;
    EXPECT_TRUE(base::contains(state(), "RUNNING")) << state();
    EXPECT_TRUE(engine::apiAlive(kServicePort));
  }
}

// "--install" over an installed, running service stops it, points it at
// this program and starts it again. A service may take seconds to stop (an
// engine finishing a connection attempt): started before it has stopped,
// the start is refused as "already running", which passes for success, and
// the user is left with a stopped service. Here the installed service is a
// stand-in that takes 8 s to stop.
TEST_F(WineService, InstallOverAServiceSlowToStopStartsItAgain) {
  const std::string slow = "\"" + winPath(child()) + "\" slowservice 8000";
  auto [made, madeOut] = sc({"create", "NerioVPN", "binPath=", slow, "start=", "auto"});
  ASSERT_EQ(made, 0) << madeOut;
  auto [started, startedOut] = sc({"start", "NerioVPN"});
  ASSERT_TRUE(testutil::eventually([&] { return base::contains(state(), "RUNNING"); }, 15s)) << state();

  auto start = std::chrono::steady_clock::now();
  auto [code, out] = nerio({"--install"}, true);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(base::contains(out, "служба работает")) << out;
  EXPECT_TRUE(base::contains(state(), "RUNNING")) << state();
  EXPECT_TRUE(engine::apiAlive(kServicePort)) << "this program's engine answers, not the stand-in";
  EXPECT_GE(took, 8.0) << "the install waited for the stop";
}
