// Registering, starting and removing the service through "sc.exe": the
// command lines in their order, the pauses, and the exit codes and texts of
// "--install", "--uninstall" and "--start". A recording stand-in "sc.exe"
// goes first on PATH and answers as each case scripts; the pauses are
// recorded instead of slept. Port 10815 is the service's: a stand-in API
// answers there when a case wants it, and nothing else may (these tests
// hold the ports lock).
#include <gtest/gtest.h>

#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "engine/service.h"
#include "platform/env.h"
#include "platform/files.h"
#include "testutil/testutil.h"

using namespace nerio;
using testutil::TempDir;
using Args = std::vector<std::string>;

namespace {

const char* kSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPLOCRRC;;;IU)"
    "(A;;CCLCSWRPLOCRRC;;;SU)S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)";

// What the real sc.exe prints for the answers the program looks for, in
// English and, in its console's code page (866), on a Russian Windows.
const char* kQueried =
    "\nSERVICE_NAME: NerioVPN \n        TYPE               : 10  WIN32_OWN_PROCESS  \n"
    "        STATE              : 1  STOPPED \n        WIN32_EXIT_CODE    : 1077  (0x435)\n";
const char* kQueriedRunning =
    "\nSERVICE_NAME: NerioVPN \n        TYPE               : 10  WIN32_OWN_PROCESS  \n"
    "        STATE              : 4  RUNNING \n                                (STOPPABLE, NOT_PAUSABLE, "
    "ACCEPTS_SHUTDOWN)\n        WIN32_EXIT_CODE    : 0  (0x0)\n";
const char* kQueriedStopping =
    "\nSERVICE_NAME: NerioVPN \n        TYPE               : 10  WIN32_OWN_PROCESS  \n"
    "        STATE              : 3  STOP_PENDING \n        WIN32_EXIT_CODE    : 1  (0x1)\n";
// "ИМЯ_СЛУЖБЫ", "ТИП", "СОСТОЯНИЕ", "КОД_ВЫХОДА_WIN32".
const char* kQueriedRunningRu =
    "\n\x88\x8c\x9f_\x91\x8b\x93\x86\x81\x9b: NerioVPN\n        \x92\x88\x8f                : 10  WIN32_OWN_PROCESS\n"
    "        \x91\x8e\x91\x92\x8e\x9f\x8d\x88\x85          : 4  RUNNING\n"
    "        \x8a\x8e\x84_\x82\x9b\x95\x8e\x84\x80_WIN32   : 0  (0x0)\n";
const char* kMissing =
    "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\nThe specified service does not exist as an installed "
    "service.\n";
// "ошибка", "Указанная служба не установлена."
const char* kMissingRu =
    "[SC] EnumQueryServicesStatus:OpenService: \xae\xe8\xa8\xa1\xaa\xa0: 1060:\n\n"
    "\x93\xaa\xa0\xa7\xa0\xad\xad\xa0\xef \xe1\xab\xe3\xa6\xa1\xa0 \xad\xa5 \xe3\xe1\xe2\xa0\xad\xae\xa2\xab\xa5\xad\xa0.\n";
const char* kRunning = "[SC] StartService FAILED 1056:\n\nAn instance of the service is already running.\n";
const char* kDenied = "[SC] OpenService FAILED 5:\n\nAccess is denied.\n";
const char* kExists = "[SC] CreateService FAILED 1073:\n\nThe specified service already exists.\n";
const char* kMarked = "[SC] CreateService FAILED 1072:\n\nThe specified service has been marked for deletion.\n";

// The stand-in "sc.exe": records each call's arguments and answers per
// verb, call by call: the n-th call of a verb gets its n-th answer, and
// once they run out, the last one again.
class ScStandIn {
 public:
  ScStandIn() {
    testutil::writeAll(dir_.file("sc.exe"),
                       "#!/bin/sh\n"
                       "d='" + dir_.path() + "'\n"
                       "sep=$(printf '\\037')\n"
                       "line=''\n"
                       "for a in \"$@\"; do line=\"$line$a$sep\"; done\n"
                       "printf '%s\\n' \"$line\" >> \"$d/sc.log\"\n"
                       "n=$(( $(cat \"$d/$1.calls\" 2>/dev/null || echo 0) + 1 ))\n"
                       "echo $n > \"$d/$1.calls\"\n"
                       "[ -f \"$d/$1.$n.code\" ] || n=$(cat \"$d/$1.last\" 2>/dev/null || echo 0)\n"
                       "[ -f \"$d/$1.$n.out\" ] && cat \"$d/$1.$n.out\"\n"
                       "[ -f \"$d/$1.$n.code\" ] && exit \"$(cat \"$d/$1.$n.code\")\"\n"
                       "exit 0\n");
    testutil::setModeBits(dir_.file("sc.exe"), 0755);
    savedPath_ = platform::env("PATH");
    platform::setEnv("PATH", dir_.path() + ":" + (savedPath_.empty() ? "/usr/bin:/bin" : savedPath_));
  }
  ~ScStandIn() { platform::setEnv("PATH", savedPath_); }
  struct Answer {
    std::string output;
    int code = 0;
  };
  // The verb's answers, in the order of its calls: output and exit code
  // (sc.exe ends with the Windows error number; here it is taken modulo
  // 256, still non-zero, and the number is in the output).
  void answer(const std::string& verb, const std::vector<Answer>& answers) {
    for (size_t i = 0; i < answers.size(); ++i) {
      std::string n = std::to_string(i + 1);
      testutil::writeAll(dir_.file(verb + "." + n + ".out"), answers[i].output);
      testutil::writeAll(dir_.file(verb + "." + n + ".code"), std::to_string(answers[i].code % 256));
    }
    testutil::writeAll(dir_.file(verb + ".last"), std::to_string(answers.size()));
  }
  void answer(const std::string& verb, const std::string& output, int code) { answer(verb, {{output, code}}); }
  std::vector<Args> calls() const {
    std::vector<Args> out;
    for (const auto& line : base::split(testutil::readAll(dir_.file("sc.log")), "\n")) {
      if (line.empty()) continue;
      Args args = base::split(line, "\x1f");
      args.pop_back();  // after the last separator
      out.push_back(args);
    }
    return out;
  }
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.empty() ? "" : c[0]);
    return out;
  }

 private:
  TempDir dir_;
  std::string savedPath_;
};

// The service's API on its port, answering like a running engine.
class ServiceApi {
 public:
  ServiceApi() {
    server_.Get("/api/state", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(base::dumpJson(base::Json{{"version", "2.4.2"}}), "application/json");
    });
    if (!server_.bind_to_port("127.0.0.1", 10815)) throw std::runtime_error("port 10815 is taken");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ServiceApi() {
    server_.stop();
    serving_.join();
  }

 private:
  httplib::Server server_;
  std::thread serving_;
};

struct Pauses {
  std::vector<long long> ms;
  engine::Pause pause() {
    return [this](std::chrono::milliseconds d) { ms.push_back(d.count()); };
  }
};

// Runs a role and returns its exit code and what it printed.
template <class F>
std::pair<int, std::string> printed(F role) {
  ::testing::internal::CaptureStdout();
  int code = role();
  return {code, ::testing::internal::GetCapturedStdout()};
}

std::vector<long long> repeat(long long v, size_t n) { return std::vector<long long>(n, v); }

const std::string kBin = "\"" + platform::selfExePath() + "\" --service";
const Args kCreate = {"create", "NerioVPN", "binPath=", kBin, "start=", "auto", "DisplayName=", "Nerio VPN"};
const Args kConfig = {"config", "NerioVPN", "binPath=", kBin, "start=", "auto", "DisplayName=", "Nerio VPN"};
const std::vector<Args> kSettings = {
    {"description", "NerioVPN", "Nerio VPN: защищённое соединение всего компьютера. Перезапускается сама."},
    {"failure", "NerioVPN", "reset=", "86400", "actions=", "restart/2000/restart/5000/restart/10000"},
    {"failureflag", "NerioVPN", "1"},
    {"sdset", "NerioVPN", kSddl},
};

std::vector<Args> concat(std::vector<std::vector<Args>> parts) {
  std::vector<Args> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Args> queries(size_t n) { return std::vector<Args>(n, Args{"query", "NerioVPN"}); }

}  // namespace

// The service manager's answer decides, in any language: the exit code,
// the error number, the state's number; never a label.
TEST(ServiceCommands, TheStateIsReadWhateverTheLanguage) {
  using S = engine::ServiceState;
  struct Q {
    const char* name;
    std::string output;
    int code;
    S state;
  };
  for (const Q& q : std::vector<Q>{
           {"stopped", kQueried, 0, S::Stopped},
           {"running", kQueriedRunning, 0, S::Running},
           {"stopping", kQueriedStopping, 0, S::Busy},
           {"running, Russian", kQueriedRunningRu, 0, S::Running},
           {"answered without a state", "", 0, S::Running},
           {"missing", kMissing, 1060, S::Missing},
           {"missing, Russian", kMissingRu, 1060, S::Missing},
           {"no right to ask", kDenied, 5, S::Unknown},
           {"labels without the answer", "SERVICE_NAME: NerioVPN\n        STATE : 4  RUNNING\n", 1, S::Unknown},
       }) {
    ScStandIn sc;
    sc.answer("query", q.output, q.code);
    EXPECT_EQ(engine::queryService(), q.state) << q.name;
    EXPECT_EQ(engine::serviceInstalled(), q.state != S::Missing && q.state != S::Unknown) << q.name;
    EXPECT_EQ(sc.calls(), queries(2)) << q.name;
  }
}

TEST(ServiceCommands, AFreshInstallIssuesEveryCommandInOrder) {
  for (const char* missing : {kMissing, kMissingRu}) {
    ScStandIn sc;
    sc.answer("query", missing, 1060);
    ServiceApi api;
    Pauses pauses;
    auto [code, out] = printed([&] { return engine::installService(pauses.pause()); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "служба работает\n");
    EXPECT_EQ(sc.calls(), concat({queries(1), {kCreate}, kSettings, {{"start", "NerioVPN"}}}));
    EXPECT_TRUE(pauses.ms.empty()) << "the API answered at the first poll";
  }
}

// A running service is stopped, and started again only once the service
// manager says it has stopped, however long that takes: started while it
// still stops, it would refuse, and "already running" would pass for a
// success while the user is left without a service.
TEST(ServiceCommands, AnInstalledServiceIsUpdatedOnceItHasStopped) {
  for (const char* running : {kQueriedRunning, kQueriedRunningRu}) {
    ScStandIn sc;
    sc.answer("query", {{running, 0},
                        {kQueriedStopping, 0},
                        {kQueriedStopping, 0},
                        {kQueriedStopping, 0},
                        {kQueriedStopping, 0},
                        {kQueried, 0}});
    ServiceApi api;
    Pauses pauses;
    auto [code, out] = printed([&] { return engine::installService(pauses.pause()); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "служба работает\n");
    EXPECT_EQ(sc.calls(), concat({queries(1), {{"stop", "NerioVPN"}}, queries(5), {kConfig}, kSettings,
                                  {{"start", "NerioVPN"}}}));
    EXPECT_EQ(pauses.ms, repeat(500, 4)) << "polled half a second apart until stopped";
  }
}

// A service that never stops is waited for 30 s, no longer.
TEST(ServiceCommands, TheWaitForAStopHasALimit) {
  ScStandIn sc;
  sc.answer("query", {{kQueriedRunning, 0}, {kQueriedStopping, 0}});
  ServiceApi api;
  Pauses pauses;
  auto [code, out] = printed([&] { return engine::installService(pauses.pause()); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(pauses.ms, repeat(500, 59));
  EXPECT_EQ(sc.verbs().back(), "start");
}

// An upgrade removes the old service and installs the new one at once; a
// deletion still pending (the old process exiting, the services console
// open) is waited for, and the service is created once it is gone.
TEST(ServiceCommands, AnUpgradeWaitsForThePendingDeletion) {
  ScStandIn sc;
  sc.answer("query", {{kQueriedRunning, 0}, {kQueriedStopping, 0}, {kQueried, 0}, {kQueried, 0}, {kQueried, 0},
                      {kMissing, 1060}, {kMissing, 1060}, {kQueried, 0}, {kQueried, 0}, {kMissing, 1060}});
  sc.answer("create", {{kMarked, 1072}, {"", 0}});
  Pauses pauses;
  auto [uninstalled, out1] = printed([&] { return engine::uninstallService(pauses.pause()); });
  EXPECT_EQ(uninstalled, 0);
  EXPECT_EQ(out1, "");
  EXPECT_EQ(sc.calls(), concat({{{"stop", "NerioVPN"}}, queries(3), {{"delete", "NerioVPN"}}, queries(3)}));
  EXPECT_EQ(pauses.ms, repeat(500, 4)) << "two polls until stopped, two until gone";

  // The old service's handles were still open after all: the create
  // refuses until they close.
  ServiceApi api;
  Pauses more;
  auto [installed, out2] = printed([&] { return engine::installService(more.pause()); });
  EXPECT_EQ(installed, 0);
  EXPECT_EQ(out2, "служба работает\n");
  std::vector<Args> calls = sc.calls();
  calls.erase(calls.begin(), calls.begin() + 8);
  EXPECT_EQ(calls, concat({queries(1), {kCreate}, queries(3), {kCreate}, kSettings, {{"start", "NerioVPN"}}}));
  EXPECT_EQ(more.ms, repeat(500, 2));
}

// The outcomes of "--install": which commands ran, what was printed, the
// exit code and the pauses.
struct InstallCase {
  const char* name;
  bool installed;
  std::string createOrConfig;  // its output; non-empty = it failed
  std::string start;           // its output; non-empty = it failed
  bool apiAnswers;
  int code;
  std::string printed;
  std::vector<std::string> verbs;
  std::vector<long long> pauses;
};

// A failing case is named, not dumped as bytes.
void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class Install : public ::testing::TestWithParam<InstallCase> {};

TEST_P(Install, ExitCodeTextAndCommands) {
  const InstallCase& c = GetParam();
  ScStandIn sc;
  sc.answer("query", c.installed ? kQueried : kMissing, c.installed ? 0 : 1060);
  if (!c.createOrConfig.empty())
    sc.answer(c.installed ? "config" : "create", c.createOrConfig,
              base::contains(c.createOrConfig, "1073") ? 1073 : 1);
  if (!c.start.empty()) sc.answer("start", c.start, base::contains(c.start, "1056") ? 1056 : 1);
  std::unique_ptr<ServiceApi> api;
  if (c.apiAnswers) api = std::make_unique<ServiceApi>();
  Pauses pauses;
  auto [code, out] = printed([&] { return engine::installService(pauses.pause()); });
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(out, c.printed);
  EXPECT_EQ(sc.verbs(), c.verbs);
  EXPECT_EQ(pauses.ms, c.pauses);
}

const std::vector<std::string> kFresh = {"query", "create", "description", "failure", "failureflag", "sdset", "start"};
const std::vector<std::string> kUpdate = {"query",       "stop",    "query",       "config", "description",
                                          "failure",     "failureflag", "sdset", "start"};

INSTANTIATE_TEST_SUITE_P(
    ServiceCommands, Install,
    ::testing::Values(
        InstallCase{"CreateRefused", false, kDenied, "", false, 1, std::string("create: ") + kDenied + "\n",
                    {"query", "create"}, {}},
        // The query could not tell (no right to ask, say), the create can:
        // the service is there, and is updated.
        InstallCase{"CreateFindsItExists", false, kExists, "", true, 0, "служба работает\n",
                    {"query", "create", "stop", "query", "config", "description", "failure", "failureflag", "sdset",
                     "start"},
                    {}},
        InstallCase{"ConfigFails", true, kDenied, "", false, 1, std::string("config: ") + kDenied + "\n",
                    {"query", "stop", "query", "config"}, {}},
        InstallCase{"StartFails", false, "", kDenied, false, 1, std::string("start: ") + kDenied + "\n", kFresh, {}},
        InstallCase{"AlreadyRunningAndTheApiAnswers", true, "", kRunning, true, 0, "служба работает\n", kUpdate, {}},
        // 30 polls half a second apart, then the verdict.
        InstallCase{"AlreadyRunningButTheApiIsSilent", false, "", kRunning, false, 2,
                    "служба запущена, но API не отвечает\n", kFresh, repeat(500, 30)},
        InstallCase{"StartedButTheApiIsSilent", true, "", "", false, 2, "служба запущена, но API не отвечает\n",
                    kUpdate, repeat(500, 30)}),
    [](const ::testing::TestParamInfo<InstallCase>& info) { return std::string(info.param.name); });

// "--uninstall" and "--start": the answer of their last command decides.
struct RoleCase {
  const char* name;
  bool uninstall;
  std::string output;
  int scCode;
  int code;
  bool printsOutput;
};

// A failing case is named, not dumped as bytes.
void PrintTo(const RoleCase& c, std::ostream* os) { *os << c.name; }

class Role : public ::testing::TestWithParam<RoleCase> {};

TEST_P(Role, ExitCodeAndText) {
  const RoleCase& c = GetParam();
  ScStandIn sc;
  sc.answer(c.uninstall ? "delete" : "start", c.output, c.scCode);
  sc.answer("stop", kDenied, 5);  // a failed stop changes nothing
  // Stopped before the delete; gone after it.
  sc.answer("query", {{kQueried, 0}, {kMissing, 1060}});
  Pauses pauses;
  auto [code, out] = printed([&] {
    return c.uninstall ? engine::uninstallService(pauses.pause()) : engine::startService();
  });
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(out, c.printsOutput ? c.output + "\n" : "");
  if (c.uninstall) {
    std::vector<Args> want = {{"stop", "NerioVPN"}, {"query", "NerioVPN"}, {"delete", "NerioVPN"}};
    if (c.scCode == 0) want.push_back({"query", "NerioVPN"});
    EXPECT_EQ(sc.calls(), want);
    EXPECT_TRUE(pauses.ms.empty());
  } else {
    EXPECT_EQ(sc.calls(), (std::vector<Args>{{"start", "NerioVPN"}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    ServiceCommands, Role,
    ::testing::Values(RoleCase{"UninstallDeleted", true, "[SC] DeleteService SUCCESS\n", 0, 0, false},
                      RoleCase{"UninstallWithoutAService", true,
                               "[SC] OpenService FAILED 1060:\n\nThe specified service does not exist as an "
                               "installed service.\n",
                               1060, 0, false},
                      RoleCase{"UninstallRefused", true, kDenied, 5, 1, true},
                      RoleCase{"StartStarted", false, "\nSERVICE_NAME: NerioVPN\n", 0, 0, false},
                      RoleCase{"StartAlreadyRunning", false, kRunning, 1056, 0, false},
                      RoleCase{"StartRefused", false, kDenied, 5, 1, true}),
    [](const ::testing::TestParamInfo<RoleCase>& info) { return std::string(info.param.name); });
