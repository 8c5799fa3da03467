// The whole self-test in a private network namespace: a stand-in core
// that makes a real TUN adapter, web servers for the outside addresses and
// a DNS server on the adapter's address. The passing run is the real
// "nerio --selftest FOLDER"; the cases that fail run the same self-test
// from this program on a faster clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/json.h"
#include "base/settings.h"
#include "base/strings.h"
#include "engine/app.h"
#include "engine/probe.h"
#include "engine/selftest.h"
#include "platform/rights.h"
#include "testutil/netns.h"
#include "testutil/testutil.h"

using namespace nerio;

namespace {

// The self-test's waits for the core, a fifth as long: the stand-in makes
// and drops its adapter in a few tens of milliseconds.
class FifthClock : public base::Clock {
 public:
  base::SteadyPoint steady() override { return base::realClock().steady(); }
  base::TimePoint wall() override { return base::realClock().wall(); }
  void sleep(base::Duration d) override { std::this_thread::sleep_for(d / 5); }
  bool wait(base::Waitable& w, base::Duration d) override { return base::realClock().wait(w, d / 5); }
};

const char* kChildFlag = "--selftest-child";

// This program as the self-test: "--selftest-child FOLDER CORE", with the
// rights of whoever runs it.
int selftestChild(const std::string& dir, const std::string& core) {
  if (base::Error e = base::loadSettingsOverride()) {
    std::fprintf(stderr, "%s\n", e.str().c_str());
    return 2;
  }
  FifthClock clock;
  engine::SelftestEnv env;
  env.print = [](const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
  env.clock = &clock;
  env.isAdmin = platform::isAdmin;
  env.canTun = engine::canTun;
  return engine::selftest(dir, core, env);
}

std::string selfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The transcript of a run in which the stand-in core behaves as asked.
std::string transcript(bool admin, bool leaks, bool leavesAdapter, const std::string& says) {
  auto line = [](bool ok, const std::string& label) { return std::string(ok ? "ДА  " : "НЕТ ") + label + "\n"; };
  std::string t = std::string("версия ") + engine::kVersion + "\n" + line(admin, "права администратора ") +
                  line(admin, "режим TUN доступен (права + wintun.dll) ") + line(true, "интернет до старта ");
  std::string after = line(!leavesAdapter, "после остановки адаптер исчез ") + line(true, "после остановки интернет как был ");
  t += "── фаза freedom\n" + line(true, "адаптер Nerio появился ") + line(true, "сайт за границей через адаптер ") +
       line(true, "имена (DNS) через адаптер <nil>") + line(true, "DNS адаптера напрямую, мимо кэша Windows ") +
       line(true, "адрес без прокси через адаптер (проверка сторожа) ") +
       line(true, std::string("Telegram (") + testutil::kTelegramAddr + ") через адаптер <nil>") + after;
  if (!says.empty()) t += "   ядро: " + says + " freedom\n";
  t += "── фаза blackhole\n" + line(true, "адаптер Nerio появился ") +
       line(!leaks, "заграничное НЕ идёт мимо адаптера (утечки нет) ") +
       line(true, std::string("российское (") + testutil::kRussianAddr + ") идёт напрямую ") + after;
  if (!says.empty()) t += "   ядро: " + says + " blackhole\n";
  return t;
}

class SelftestInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testutil::netnsUnavailable();
    if (!why.empty()) GTEST_SKIP() << "the self-test's namespace cannot be made: " << why;
    world_.emplace(home_.path());
    folder_ = home_.file("folder");
    ASSERT_EQ(::mkdir(folder_.c_str(), 0777), 0);
    testutil::setModeBits(folder_, 0777);
  }
  testutil::TempDir home_;
  std::optional<testutil::NetnsWorld> world_;
  std::string folder_;
};

}  // namespace

// The real executable against a core that does everything right: every
// check passes, word for word, and the configuration left behind is the
// last phase's.
TEST_F(SelftestInNamespace, TheProgramPassesWithACoreThatDoesItsJob) {
  // "nerio --selftest" finds its core in the user's folder.
  std::string appData = home_.file("appdata");
  ASSERT_EQ(::mkdir(appData.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((appData + "/Nerio").c_str(), 0755), 0);
  testutil::installTunCore(appData + "/Nerio/xray", {.says = "stand-in core:"});
  std::string out;
  int code = world_->run({NERIO_EXE, "--selftest", folder_}, {"LOCALAPPDATA=" + appData}, out);
  EXPECT_EQ(out, transcript(true, false, false, "stand-in core:") + "ИТОГ: ВСЁ ХОРОШО\n");
  EXPECT_EQ(code, 0);
  auto doc = base::parseJson(testutil::readAll(folder_ + "/config.json"));
  EXPECT_EQ(doc["outbounds"][0], (base::Json{{"protocol", "blackhole"}, {"tag", "proxy"}}));
}

struct Fault {
  const char* name;
  testutil::TunCore core;
};
// The case's name in test listings, in place of its bytes.
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class SelftestFaults : public SelftestInNamespace, public ::testing::WithParamInterface<Fault> {};

// A core that gets one thing wrong: that check, and only it, says "НЕТ",
// and the verdict is that there are problems. A silent core gives no
// lines of its output.
TEST_P(SelftestFaults, OneWrongThingIsReportedAndFailsTheRun) {
  const testutil::TunCore& core = GetParam().core;
  testutil::installTunCore(home_.file("xray"), core);
  std::string out;
  int code = world_->run({selfExe(), kChildFlag, folder_, home_.file("xray")}, {}, out);
  EXPECT_EQ(out, transcript(true, core.leaks, core.leavesAdapter, core.says) + "ИТОГ: ЕСТЬ ПРОБЛЕМЫ\n");
  EXPECT_EQ(code, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SelftestFaults,
                         ::testing::Values(Fault{"LeaksInBlackhole", {.leaks = true, .says = "leaky core:"}},
                                           Fault{"LeavesItsAdapter", {.leavesAdapter = true, .says = ""}},
                                           Fault{"LeaksAndLeavesItsAdapterSilently",
                                                 {.leaks = true, .leavesAdapter = true, .says = ""}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without rights the first two checks fail, yet both phases run (the core
// cannot make an adapter then either) and the run ends with problems.
TEST_F(SelftestInNamespace, WithoutRightsTheRunGoesOnAndFails) {
  testutil::installTunCore(home_.file("xray"), {.says = "stand-in core:"});
  std::string out;
  int code = world_->run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", selfExe(), kChildFlag,
                          folder_, home_.file("xray")},
                         {}, out);
  EXPECT_EQ(code, 1) << out;
  EXPECT_TRUE(base::startsWith(out, std::string("версия ") + engine::kVersion +
                                        "\n"
                                        "НЕТ права администратора \n"
                                        "НЕТ режим TUN доступен (права + wintun.dll) \n"
                                        "ДА  интернет до старта \n"
                                        "── фаза freedom\n"
                                        "НЕТ адаптер Nerio появился \n"))
      << out;
  EXPECT_TRUE(base::contains(out, "── фаза blackhole\nНЕТ адаптер Nerio появился \n")) << out;
  EXPECT_TRUE(base::endsWith(out, "ИТОГ: ЕСТЬ ПРОБЛЕМЫ\n")) << out;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == kChildFlag) return selftestChild(argv[2], argv[3]);
  // The self-test's core takes the fixed ports: in a network of this
  // test's own where there may be one.
  testutil::enterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
