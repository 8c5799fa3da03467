// The self-test's transcript against local stand-ins for the outside
// addresses, with the real core and with none. No adapter can be made
// here, so these runs end with problems, said check by check.
#include "engine/selftest.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "base/settings.h"
#include "base/strings.h"
#include "doubles/core/loopback.h"
#include "doubles/service/dns_peer.h"
#include "engine/probe.h"
#include "doubles/xray/xray_server.h"
#include "platform/adapter.h"
#include "testutil/test_env.h"
#include "testutil/cores.h"
#include "testutil/testutil.h"

using namespace nerio;
using namespace std::chrono_literals;

namespace {

// The self-test's waits for the core, a tenth as long.
class TenthClock : public base::Clock {
 public:
  base::SteadyPoint steady() override { return base::realClock().steady(); }
  base::TimePoint wall() override { return base::realClock().wall(); }
  void sleep(base::Duration d) override { std::this_thread::sleep_for(d / 10); }
  bool wait(base::Waitable& w, base::Duration d) override { return base::realClock().wait(w, d / 10); }
};

// Every outside address of the self-test on loopback: a site that answers
// 204, a TCP listener for Telegram, a DNS server for the adapter's address.
class Outside {
 public:
  Outside() : dns({"check.test"}) {
    site_.Get("/.*", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    port_ = site_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { site_.listen_after_bind(); });
    while (!site_.is_running()) std::this_thread::sleep_for(1ms);
    base::Settings s = base::defaultSettings();
    std::string base = "http://127.0.0.1:" + std::to_string(port_);
    s.connectivityURL = base + "/generate_204";
    s.russianURL = base + "/ru";
    s.probeURLs = {base + "/probe"};
    s.telegramHost = "localhost";
    s.telegramAddr = "127.0.0.1:" + std::to_string(telegram.port());
    s.dnsCheckDomain = "check.test";
    s.tunDNS = dns.resolver();
    base::setSettings(s);
  }
  ~Outside() {
    base::setSettings(base::defaultSettings());
    site_.stop();
    thread_.join();
  }
  doubles::Listener telegram;
  doubles::DnsPeer dns;

 private:
  httplib::Server site_;
  int port_ = 0;
  std::thread thread_;
};

struct Transcript {
  std::string text;
  int code = -1;
};

Transcript run(const std::string& dir, const std::string& core) {
  Transcript t;
  TenthClock clock;
  testutil::TestEnv env(&clock);
  // Whatever this machine's user is, the run is the one without rights.
  env.setAdmin([] { return false; });
  t.code = engine::selftest(dir, core, env, [&](const std::string& s) { t.text += s; });
  return t;
}

const std::string kHead =
    "версия 2.4.2\n"
    "НЕТ права администратора \n"
    "НЕТ режим TUN доступен (права + wintun.dll) \n"
    "ДА  интернет до старта \n";

}  // namespace

TEST(Selftest, WithoutACoreItEndsAfterTheFirstConfiguration) {
  Outside outside;
  ASSERT_TRUE(outside.dns.ok()) << outside.dns.error();
  testutil::TempDir dir;
  Transcript t = run(dir.path(), dir.file("no-such-core"));
  EXPECT_EQ(t.code, 1);
  ASSERT_TRUE(base::startsWith(t.text, kHead + "НЕТ ядро запустилось ")) << t.text;
  EXPECT_EQ(std::count(t.text.begin(), t.text.end(), '\n'), 5) << t.text;
  EXPECT_FALSE(base::contains(t.text, "ИТОГ")) << t.text;
  auto doc = base::parseJson(testutil::readAll(dir.file("config.json")));
  // The phase's own outbound, leaving through the interface of the default
  // route where there is one, so that it does not loop into the adapter.
  base::Json want{{"protocol", "freedom"}, {"tag", "proxy"}};
  auto uplink = platform::defaultRouteInterface("Nerio");
  if (uplink.ok()) want["streamSettings"] = {{"sockopt", {{"interface", uplink.val}}}};
  EXPECT_EQ(doc["outbounds"][0], want);
}

// The real core cannot make an adapter here: the adapter's checks say so,
// the traffic that should have been dropped is reported as a leak, and the
// verdict is that there are problems. Every outside address of this world
// answers on loopback, so the "freedom" phase's other checks pass without
// an adapter, as they do wherever traffic finds its way round a missing
// one; that they pass only through a working adapter is shown where the
// world lies beyond it (tests/e2e/selftest_e2e_test.cpp).
TEST(Selftest, TheRealCoreWithoutAnAdapterSaysSoCheckByCheck) {
  Outside outside;
  ASSERT_TRUE(outside.dns.ok()) << outside.dns.error();
  testutil::TempDir dir;
  // As root the real core would make a real adapter; without the right
  // to administer the network it cannot, as for a user without rights.
  testutil::installCoreScript(dir.file("xray"), "if [ \"$(id -u)\" = 0 ]; then exec setpriv --bounding-set=-net_admin '" +
                                                    doubles::corePath() + "' \"$@\"; fi\nexec '" +
                                                    doubles::corePath() + "' \"$@\"");
  Transcript t = run(dir.path(), dir.file("xray"));
  EXPECT_EQ(t.code, 1);
  const std::string telegram = base::settings().telegramAddr;
  const std::string want = kHead +
                           "── фаза freedom\n"
                           "НЕТ адаптер Nerio появился \n"
                           "ДА  сайт за границей через адаптер \n"
                           "ДА  имена (DNS) через адаптер <nil>\n"
                           "ДА  DNS адаптера напрямую, мимо кэша Windows \n"
                           "ДА  адрес без прокси через адаптер (проверка сторожа) \n"
                           "ДА  Telegram (" + telegram + ") через адаптер <nil>\n"
                           "ДА  после остановки адаптер исчез \n"
                           "ДА  после остановки интернет как был \n";
  ASSERT_TRUE(base::startsWith(t.text, want)) << t.text;
  std::string rest = t.text.substr(want.size());
  // What the core said, if anything, comes before the next phase.
  size_t phase = rest.find("── фаза blackhole\n");
  ASSERT_NE(phase, std::string::npos) << t.text;
  for (const auto& line : base::split(rest.substr(0, phase), "\n")) {
    if (line.empty()) continue;
    EXPECT_TRUE(base::startsWith(line, "   ядро: ")) << line;
  }
  rest = rest.substr(phase);
  EXPECT_TRUE(base::startsWith(rest,
                               "── фаза blackhole\n"
                               "НЕТ адаптер Nerio появился \n"
                               "НЕТ заграничное НЕ идёт мимо адаптера (утечки нет) \n"
                               "ДА  российское (127.0.0.1) идёт напрямую \n"
                               "ДА  после остановки адаптер исчез \n"
                               "ДА  после остановки интернет как был \n"))
      << t.text;
  EXPECT_TRUE(base::endsWith(t.text, "ИТОГ: ЕСТЬ ПРОБЛЕМЫ\n")) << t.text;
  // The configuration left behind is the second phase's, written with two
  // spaces and its members in alphabetical order.
  std::string text = testutil::readAll(dir.file("config.json"));
  auto doc = base::parseJson(text);
  EXPECT_EQ(doc["outbounds"][0], (base::Json{{"protocol", "blackhole"}, {"tag", "proxy"}}));
  EXPECT_EQ(text, doc.dump(2));
}
