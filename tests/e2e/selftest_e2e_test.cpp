// The whole self-test in a private network namespace: a stand-in core
// that makes a real adapter, web servers for the outside addresses behind
// the computer's uplink (all but one of them, and the DNS server, reached
// only through an adapter). The
// passing run is the real "nerio --selftest FOLDER"; the cases that fail
// run the same self-test from this program on a faster clock.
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
#include "testutil/test_env.h"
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
  // The rights and the adapter of whoever runs it: the system's answers.
  testutil::TestEnv env(&clock);
  env.setAdapterForbidden(std::nullopt);
  return engine::selftest(dir, core, env, [](const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  });
}

std::string selfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A detail that differs from system to system (an error's text): a line
// of the transcript that ends in it matches any line with the same start.
const std::string kAnyDetail = "\x01";

// The transcript of a run in which the stand-in core behaves as asked.
std::string transcript(bool admin, const testutil::TunCore& core) {
  auto line = [](bool ok, const std::string& label) { return std::string(ok ? "ДА  " : "НЕТ ") + label + "\n"; };
  std::string t = std::string("версия ") + engine::kVersion + "\n" + line(admin, "права администратора ") +
                  line(admin, "режим TUN доступен (права + wintun.dll) ") + line(true, "интернет до старта ");
  const bool made = !core.noAdapter;
  std::string after = line(!made || !core.leavesAdapter, "после остановки адаптер исчез ") +
                      line(true, "после остановки интернет как был ");
  // Only an adapter that carries traffic passes the phase's checks: what
  // they ask for lies beyond the adapter.
  const bool through = made && !core.carriesNothing;
  t += "── фаза freedom\n" + line(made, "адаптер Nerio появился ") + line(through, "сайт за границей через адаптер ") +
       line(through, "имена (DNS) через адаптер " + (through ? "<nil>" : kAnyDetail)) +
       line(through, "DNS адаптера напрямую, мимо кэша Windows ") +
       line(through, "адрес без прокси через адаптер (проверка сторожа) ") +
       line(through, std::string("Telegram (") + testutil::kTelegramAddr + ") через адаптер " +
                         (through ? "<nil>" : kAnyDetail)) +
       after;
  if (!core.says.empty()) t += "   ядро: " + core.says + " freedom\n";
  t += "── фаза blackhole\n" + line(made, "адаптер Nerio появился ") +
       line(made && !core.leaks, "заграничное НЕ идёт мимо адаптера (утечки нет) ") +
       line(true, std::string("российское (") + testutil::kRussianAddr + ") идёт напрямую ") + after;
  if (!core.says.empty()) t += "   ядро: " + core.says + " blackhole\n";
  return t;
}

// Whether `out` is `want` line for line, a line of `want` that ends in
// kAnyDetail matching any line that starts as it does.
::testing::AssertionResult sameTranscript(const std::string& want, const std::string& out) {
  std::vector<std::string> w = base::split(want, "\n"), o = base::split(out, "\n");
  bool same = w.size() == o.size();
  for (size_t i = 0; same && i < w.size(); ++i) {
    if (base::endsWith(w[i], kAnyDetail))
      same = base::startsWith(o[i], w[i].substr(0, w[i].size() - kAnyDetail.size()));
    else
      same = w[i] == o[i];
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the transcript\n" << out << "is not\n" << want;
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
  EXPECT_TRUE(sameTranscript(transcript(true, {.says = "stand-in core:"}) + "ИТОГ: ВСЁ ХОРОШО\n", out));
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

// A core that gets something wrong: the checks it fails, and only they,
// say "НЕТ", and the verdict is that there are problems. A core that makes
// no adapter, or one that carries nothing, fails every check of the
// "freedom" phase, though the connectivity check's site answers without
// it. A silent core gives no lines of its output.
TEST_P(SelftestFaults, WhatIsWrongIsReportedAndFailsTheRun) {
  const testutil::TunCore& core = GetParam().core;
  testutil::installTunCore(home_.file("xray"), core);
  std::string out;
  int code = world_->run({selfExe(), kChildFlag, folder_, home_.file("xray")}, {}, out);
  EXPECT_TRUE(sameTranscript(transcript(true, core) + "ИТОГ: ЕСТЬ ПРОБЛЕМЫ\n", out));
  EXPECT_EQ(code, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SelftestFaults,
                         ::testing::Values(Fault{"LeaksInBlackhole", {.leaks = true, .says = "leaky core:"}},
                                           Fault{"LeavesItsAdapter", {.leavesAdapter = true, .says = ""}},
                                           Fault{"LeaksAndLeavesItsAdapterSilently",
                                                 {.leaks = true, .leavesAdapter = true, .says = ""}},
                                           Fault{"MakesNoAdapter", {.noAdapter = true, .says = "no adapter:"}},
                                           Fault{"ItsAdapterCarriesNothing", {.carriesNothing = true, .says = ""}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without rights the first two checks fail, yet both phases run; the core
// cannot make an adapter then either, so no check that needs one passes.
TEST_F(SelftestInNamespace, WithoutRightsTheRunGoesOnAndFails) {
  testutil::installTunCore(home_.file("xray"), {.says = "stand-in core:"});
  std::string out;
  int code = world_->run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", selfExe(), kChildFlag,
                          folder_, home_.file("xray")},
                         {}, out);
  EXPECT_EQ(code, 1) << out;
  EXPECT_TRUE(sameTranscript(transcript(false, {.noAdapter = true, .says = "stand-in core:"}) +
                                 "ИТОГ: ЕСТЬ ПРОБЛЕМЫ\n",
                             out));
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == kChildFlag) return selftestChild(argv[2], argv[3]);
  // The self-test's core takes the fixed ports: in a network of this
  // test's own where there may be one.
  testutil::enterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
