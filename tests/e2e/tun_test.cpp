// Whole-computer mode with the real core: this test process is a computer
// in network namespaces of its own, whose default route leads through a
// veth pair to a small internet (a site abroad, a Russian site, Telegram,
// a real Xray VLESS server and two real DNS servers). The engine object
// connects in whole-computer mode, the core makes the adapter "Nerio", the
// engine finishes its set-up, and plain programs without any proxy
// setting go through it. As root, with /dev/net/tun; skipped otherwise.
#include <gtest/gtest.h>

#include <chrono>

#include "acct/dns.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "engine/adapter.h"
#include "engine/probe.h"
#include "platform/files.h"
#include "platform/net.h"
#include "testutil/channel.h"
#include "testutil/cores.h"
#include "testutil/tun_world.h"

using namespace nerio;
using namespace std::chrono_literals;
namespace world = testutil::world;

namespace {

bool adapterPresent() {
  for (const auto& i : platform::interfaces())
    if (i.name == engine::kAdapterName) return true;
  return false;
}

// A plain program's request, without any proxy: its HTTP status, or "000"
// when nothing answered.
std::string curlStatus(const std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "8", "--noproxy", "*"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return world::run(argv);
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

class WholeComputer : public testutil::ChannelTest {
 protected:
  static void SetUpTestSuite() {
    if (world::computerUnavailable().empty()) internet_ = new world::Internet();
  }
  static void TearDownTestSuite() {
    delete internet_;
    internet_ = nullptr;
  }

  void SetUp() override {
    if (!world::computerUnavailable().empty())
      GTEST_SKIP() << "whole-computer mode needs a network of its own: " << world::computerUnavailable();
    ASSERT_TRUE(internet_->error().empty()) << internet_->error();
    ChannelTest::SetUp();
    // The fixture forbids adapter mode for the tests of the channel alone;
    // here the computer's own answer (rights, the driver) decides.
    env.setAdapterForbidden(std::nullopt);
    world::pointAt(settings);
    applySettings();
    set_ = true;
  }
  void TearDown() override {
    if (set_) ChannelTest::TearDown();
  }

  std::unique_ptr<doubles::VlessServer> server() {
    auto s = internet_->startServer({.uuid = testutil::kChannelUuid});
    EXPECT_TRUE(s.ok()) << s.err.str();
    return s.ok() ? std::move(s.val) : nullptr;
  }
  // An engine object with `node`, the real core and its data files (the
  // Russian addresses need geoip.dat), connected in whole-computer mode.
  ::testing::AssertionResult connectTun(const chans::Node& node, const std::string& remote = R"({"measureOrder":false})") {
    makeApp({node}, remote);
    testutil::installXrayCore(dir.file("xray"), true);
    ::testing::AssertionResult r = connect();
    if (!r) return r;
    if (!app->status().throughAdapter()) return ::testing::AssertionFailure() << "connected without the adapter\n" << journal();
    return ::testing::AssertionSuccess();
  }
  base::Json config() const { return base::parseJson(testutil::readAll(dir.file("config.json"))); }

  static world::Internet* internet_;
  bool set_ = false;
};

world::Internet* WholeComputer::internet_ = nullptr;

// The core makes the adapter; the engine gives it its address and the two
// halves of IPv4, and the default route stays. A plain program reaches the
// site abroad through the server (names answered by the core's DNS through
// the server too), Russian destinations directly; the adapter's DNS address
// is answered by the core. After the disconnect everything is as before.
TEST_F(WholeComputer, PlainProgramsGoThroughTheAdapter) {
  auto vless = server();
  ASSERT_TRUE(vless);
  ASSERT_TRUE(connectTun(vless->node("Nerio-A")));
  std::string j = journal();
  EXPECT_TRUE(base::contains(j, "ядро запущено: Nerio-A (tun=true, порт +0)")) << j;
  EXPECT_TRUE(base::contains(j, std::string("адаптер Nerio настроен, ядро выходит через ") + world::kUplink)) << j;
  EXPECT_TRUE(base::contains(j, "ПОДКЛЮЧЕНО: Nerio-A tun=true")) << j;

  bool addressed = false;
  for (const auto& i : platform::interfaces())
    if (i.name == engine::kAdapterName)
      for (const auto& n : i.v4)
        addressed |= n.ip[0] == 172 && n.ip[1] == 19 && n.ip[2] == 0 && n.ip[3] == 1 && n.mask[3] == 252;
  EXPECT_TRUE(addressed) << world::run({"ip", "addr"});
  std::string routes = world::run({"ip", "-4", "route", "show", "dev", engine::kAdapterName});
  EXPECT_TRUE(base::contains(routes, "0.0.0.0/1")) << routes;
  EXPECT_TRUE(base::contains(routes, "128.0.0.0/1")) << routes;
  std::string def = world::run({"ip", "-4", "route", "show", "default"});
  EXPECT_TRUE(base::contains(def, std::string("via ") + world::kGateway + " dev " + world::kUplink)) << def;
  // Every outbound that leaves the computer is bound to the uplink.
  base::Json doc = config();
  for (const auto& o : doc["outbounds"]) {
    std::string p = o["protocol"];
    if (p == "blackhole" || p == "dns") continue;
    EXPECT_EQ(o["streamSettings"]["sockopt"]["interface"], world::kUplink) << o.dump();
  }

  struct Case {
    const char* url;
    bool throughServer;
    std::string seen;  // the access log's trace of it
  } cases[] = {
      {"http://site.abroad.example/", true, std::string("tcp:") + world::kAbroad + ":80"},
      {"http://149.154.167.99:443/", true, std::string("tcp:") + world::kTelegram + ":443"},
      {"http://ya.ru/", false, world::kRussian},
      {"http://77.88.55.88/", false, world::kRussian},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(curlStatus(c.url), "200") << c.url << "\n" << testutil::readAll(dir.file("core0.log"));
    EXPECT_EQ(base::contains(vless->accessLog(), c.seen), c.throughServer) << c.url << "\n" << vless->accessLog();
  }
  // Names abroad were asked of the resolver abroad, through the server;
  // Russian names of the direct resolver, not through it.
  std::string log = vless->accessLog();
  EXPECT_TRUE(base::contains(log, std::string("udp:") + world::kOtherDNS + ":53")) << log;
  EXPECT_FALSE(base::contains(log, world::kDirectDNS)) << log;

  // The adapter's DNS address is the core's.
  auto tg = acct::resolveHostOn(world::kTelegramName, "172.19.0.2:53", 4000ms);
  ASSERT_TRUE(tg.ok()) << tg.err.str();
  EXPECT_EQ(tg.val, std::vector<std::string>{world::kTelegram});
  EXPECT_TRUE(engine::tunDNSWorks(4s));

  // The report of the connection, made while whole-computer mode is up,
  // says so.
  base::Json connected;
  ASSERT_TRUE(testutil::eventually([&] {
    for (const auto& line : base::split(testutil::readAll(dir.file("diag-queue.jsonl")), "\n")) {
      if (line.empty()) continue;
      base::Json r = base::parseJson(line);
      if (r.is_object() && r.value("event", "") == "подключено") connected = r;
    }
    return connected.is_object();
  })) << testutil::readAll(dir.file("diag-queue.jsonl"));
  EXPECT_EQ(connected["mode"], "tun") << connected.dump();
  EXPECT_EQ(connected["channel"], "Nerio-A") << connected.dump();

  dropApp();
  EXPECT_TRUE(testutil::eventually([] { return !adapterPresent(); }, 3s));
  routes = world::run({"ip", "-4", "route"});
  EXPECT_FALSE(base::contains(routes, "0.0.0.0/1")) << routes;
  EXPECT_EQ(world::run({"ip", "-4", "route", "show", "default"}), def);
  size_t before = vless->accessLog().size();
  EXPECT_EQ(curlStatus(std::string("http://") + world::kAbroad + "/"), "200");
  EXPECT_EQ(vless->accessLog().size(), before) << "went through the server without the core";
}

// The watch loop's adapter checks pass on a healthy channel (its health
// report says so) and fail once the channel has died.
TEST_F(WholeComputer, AdapterChecksFollowTheChannel) {
  auto vless = server();
  ASSERT_TRUE(vless);
  ASSERT_TRUE(connectTun(vless->node("Nerio-A")));
  ASSERT_TRUE(waitJournal(R"("tun_dns":true,"tun_ip":true)", 20s)) << journal();
  EXPECT_FALSE(base::contains(journal(), "адаптер: dns=")) << journal();
  EXPECT_TRUE(engine::tunDNSWorks(4s));
  EXPECT_TRUE(engine::tunIPWorks(6s));
  {
    // The watch loop stands aside, as during any action: a restart of the
    // core would take the adapter, and the checks would go round it.
    base::MutexLock l(app->mu);
    ASSERT_TRUE(app->beginActionLocked(engine::Action::Refresh, "проверка"));
  }
  vless->stop();
  EXPECT_FALSE(engine::tunDNSWorks(4s));
  EXPECT_FALSE(engine::tunIPWorks(6s));
  EXPECT_TRUE(adapterPresent());
  base::MutexLock l(app->mu);
  app->endActionLocked();
}

// A server given by its host name: the core's own look-up of that name goes
// to the adapter's DNS, which must not send it through the server it is
// looking for. The document hands the servers' names to the direct
// resolver, and the channel comes up in whole-computer mode.
TEST_F(WholeComputer, AServerByHostNameConnects) {
  auto vless = server();
  ASSERT_TRUE(vless);
  chans::Node node = vless->node("Nerio-N");
  node.Host = world::kServerName;
  ASSERT_TRUE(connectTun(node));
  base::Json doc = config();
  const base::Json& first = doc["dns"]["servers"][0];
  EXPECT_EQ(first["address"], world::kDirectDNS) << first.dump();
  EXPECT_EQ(first["domains"], base::Json::array({std::string("full:") + world::kServerName})) << first.dump();
  EXPECT_EQ(curlStatus(std::string("http://") + world::kAbroadName + "/"), "200");
  EXPECT_TRUE(base::contains(vless->accessLog(), std::string("tcp:") + world::kAbroad + ":80")) << vless->accessLog();
}

// "nerio --selftest" with the real core in whole-computer mode: every check
// passes, the blackhole phase finds no leak, and the wall time is set
// against the self-test's own waits (2 x (5 s + 3 s)).
TEST_F(WholeComputer, TheSelftestPassesWithTheRealCore) {
  testutil::TempDir home;
  std::string appData = home.file("appdata");
  ASSERT_FALSE(platform::mkdirAll(appData + "/Nerio"));
  testutil::installXrayCore(appData + "/Nerio/xray", true);
  std::string folder = home.file("folder");
  ASSERT_FALSE(platform::mkdirAll(folder));
  testutil::writeAll(home.file("settings.json"), world::settingsJson());
  testutil::ScopedEnv settingsFile("NERIO_SETTINGS", home.file("settings.json"));
  testutil::ScopedEnv data("LOCALAPPDATA", appData);
  auto start = std::chrono::steady_clock::now();
  int code = -1;
  std::string out = world::run({NERIO_EXE, "--selftest", folder}, &code);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(base::endsWith(out, "ИТОГ: ВСЁ ХОРОШО\n")) << out;
  for (const char* line :
       {"ДА  права администратора \n", "ДА  режим TUN доступен (права + wintun.dll) \n", "ДА  интернет до старта \n",
        "── фаза freedom\nДА  адаптер Nerio появился \n", "ДА  сайт за границей через адаптер \n",
        "ДА  имена (DNS) через адаптер <nil>\n", "ДА  DNS адаптера напрямую, мимо кэша Windows \n",
        "ДА  адрес без прокси через адаптер (проверка сторожа) \n", "ДА  Telegram (149.154.167.99:443) через адаптер <nil>\n",
        "── фаза blackhole\nДА  адаптер Nerio появился \n", "ДА  заграничное НЕ идёт мимо адаптера (утечки нет) \n",
        "ДА  российское (ya.ru) идёт напрямую \n"})
    EXPECT_TRUE(base::contains(out, line)) << line << "\n" << out;
  EXPECT_EQ(count(out, "ДА  после остановки адаптер исчез \n"), 2) << out;
  EXPECT_EQ(count(out, "ДА  после остановки интернет как был \n"), 2) << out;
  EXPECT_FALSE(base::contains(out, "НЕТ")) << out;
  EXPECT_FALSE(adapterPresent());
  double ratio = seconds / 16.0;
  RecordProperty("selftest_seconds", base::format("%s", std::to_string(seconds)));
  RecordProperty("selftest_over_waits", std::to_string(ratio));
  std::printf("self-test with the real core: %.2f s, %.3f x its waits of 16 s\n", seconds, ratio);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: namespaces belong to threads.
  world::enterComputer();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
