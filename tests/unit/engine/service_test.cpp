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

// What the real sc.exe prints for the answers the program looks for.
const char* kQueried =
    "\nSERVICE_NAME: NerioVPN \n        TYPE               : 10  WIN32_OWN_PROCESS  \n"
    "        STATE              : 1  STOPPED \n";
const char* kMissing =
    "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\nThe specified service does not exist as an installed "
    "service.\n";
const char* kRunning = "[SC] StartService FAILED 1056:\n\nAn instance of the service is already running.\n";
const char* kDenied = "[SC] OpenService FAILED 5:\n\nAccess is denied.\n";

// The stand-in "sc.exe": records each call's arguments and answers per verb.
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
                       "[ -f \"$d/$1.out\" ] && cat \"$d/$1.out\"\n"
                       "[ -f \"$d/$1.code\" ] && exit \"$(cat \"$d/$1.code\")\"\n"
                       "exit 0\n");
    testutil::setModeBits(dir_.file("sc.exe"), 0755);
    savedPath_ = platform::env("PATH");
    platform::setEnv("PATH", dir_.path() + ":" + (savedPath_.empty() ? "/usr/bin:/bin" : savedPath_));
  }
  ~ScStandIn() { platform::setEnv("PATH", savedPath_); }
  // The verb's answer: its output and exit code (sc.exe ends with the
  // Windows error code; here it is taken modulo 256, still non-zero).
  void answer(const std::string& verb, const std::string& output, int code) {
    testutil::writeAll(dir_.file(verb + ".out"), output);
    testutil::writeAll(dir_.file(verb + ".code"), std::to_string(code));
  }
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

}  // namespace

TEST(ServiceCommands, AFreshInstallIssuesEveryCommandInOrder) {
  ScStandIn sc;
  sc.answer("query", kMissing, 1060);
  ServiceApi api;
  Pauses pauses;
  auto [code, out] = printed([&] { return engine::installService(pauses.pause()); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "служба работает\n");
  const std::string bin = "\"" + platform::selfExePath() + "\" --service";
  EXPECT_EQ(sc.calls(),
            (std::vector<Args>{
                {"query", "NerioVPN"},
                {"create", "NerioVPN", "binPath=", bin, "start=", "auto", "DisplayName=", "Nerio VPN"},
                {"description", "NerioVPN", "Nerio VPN: защищённое соединение всего компьютера. Перезапускается сама."},
                {"failure", "NerioVPN", "reset=", "86400", "actions=", "restart/2000/restart/5000/restart/10000"},
                {"failureflag", "NerioVPN", "1"},
                {"sdset", "NerioVPN", kSddl},
                {"start", "NerioVPN"},
            }));
  EXPECT_TRUE(pauses.ms.empty()) << "the API answered at the first poll";
}

TEST(ServiceCommands, AnInstalledServiceIsStoppedAndUpdated) {
  ScStandIn sc;
  sc.answer("query", kQueried, 0);
  ServiceApi api;
  Pauses pauses;
  auto [code, out] = printed([&] { return engine::installService(pauses.pause()); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "служба работает\n");
  const std::string bin = "\"" + platform::selfExePath() + "\" --service";
  std::vector<Args> calls = sc.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[1], (Args{"stop", "NerioVPN"}));
  EXPECT_EQ(calls[2], (Args{"config", "NerioVPN", "binPath=", bin, "start=", "auto", "DisplayName=", "Nerio VPN"}));
  EXPECT_EQ(sc.verbs(),
            (std::vector<std::string>{"query", "stop", "config", "description", "failure", "failureflag", "sdset",
                                      "start"}));
  EXPECT_EQ(pauses.ms, std::vector<long long>{2000}) << "the stopped service gets 2 s to let go";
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
  if (!c.createOrConfig.empty()) sc.answer(c.installed ? "config" : "create", c.createOrConfig, 1);
  if (!c.start.empty()) sc.answer("start", c.start, 1);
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
const std::vector<std::string> kUpdate = {"query",   "stop",        "config", "description",
                                          "failure", "failureflag", "sdset",  "start"};
const char* kExists = "[SC] CreateService FAILED 1073:\n\nThe specified service already exists.\n";

INSTANTIATE_TEST_SUITE_P(
    ServiceCommands, Install,
    ::testing::Values(
        InstallCase{"CreateFails", false, kExists, "", false, 1, std::string("create: ") + kExists + "\n",
                    {"query", "create"}, {}},
        InstallCase{"ConfigFails", true, kDenied, "", false, 1, std::string("config: ") + kDenied + "\n",
                    {"query", "stop", "config"}, {2000}},
        InstallCase{"StartFails", false, "", kDenied, false, 1, std::string("start: ") + kDenied + "\n", kFresh, {}},
        InstallCase{"AlreadyRunningAndTheApiAnswers", true, "", kRunning, true, 0, "служба работает\n", kUpdate,
                    {2000}},
        // 30 polls half a second apart, then the verdict.
        InstallCase{"AlreadyRunningButTheApiIsSilent", false, "", kRunning, false, 2,
                    "служба запущена, но API не отвечает\n", kFresh, repeat(500, 30)},
        InstallCase{"StartedButTheApiIsSilent", true, "", "", false, 2, "служба запущена, но API не отвечает\n",
                    kUpdate, [] {
                      auto p = repeat(500, 30);
                      p.insert(p.begin(), 2000);
                      return p;
                    }()}),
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
  sc.answer("stop", kDenied, 1);  // a failed stop changes nothing
  Pauses pauses;
  auto [code, out] = printed([&] {
    return c.uninstall ? engine::uninstallService(pauses.pause()) : engine::startService();
  });
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(out, c.printsOutput ? c.output + "\n" : "");
  if (c.uninstall) {
    EXPECT_EQ(sc.calls(), (std::vector<Args>{{"stop", "NerioVPN"}, {"delete", "NerioVPN"}}));
    EXPECT_EQ(pauses.ms, std::vector<long long>{2000});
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

// Installed when the query's output holds one of its two marks, whatever
// the exit code says.
TEST(ServiceCommands, InstalledIsReadFromTheQueryOutputOnly) {
  struct Q {
    std::string output;
    int code;
    bool installed;
  };
  for (const Q& q : std::vector<Q>{{kQueried, 0, true},
                                   {"SERVICE_NAME: NerioVPN\n", 1, true},
                                   {"        STATE              : 4  RUNNING\n", 5, true},
                                   {kMissing, 1060, false},
                                   {"", 0, false},
                                   {"service_name: NerioVPN\n", 0, false}}) {
    ScStandIn sc;
    sc.answer("query", q.output, q.code);
    EXPECT_EQ(engine::serviceInstalled(), q.installed) << q.output << " / " << q.code;
    EXPECT_EQ(sc.calls(), (std::vector<Args>{{"query", "NerioVPN"}}));
  }
}
