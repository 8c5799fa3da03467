// The channel probes: through a real SOCKS5 proxy (the stand-in core on a
// free port) and directly, against a loopback site that answers with every
// kind of status.
#include "engine/probe.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/json.h"
#include "base/settings.h"
#include "doubles/core/fakecore.h"
#include "doubles/core/loopback.h"
#include "doubles/service/dns_peer.h"
#include "platform/process.h"
#include "platform/rights.h"
#include "testutil/testutil.h"

using namespace nerio;
using namespace std::chrono_literals;

namespace {

// A loopback site: "/204", "/500", "/redirect" (302 to "/target"),
// "/target" (counted), "/hang" (answers after 5 s).
class Site {
 public:
  Site() {
    svr_.Get("/204", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    svr_.Get("/500", [](const httplib::Request&, httplib::Response& r) {
      r.status = 500;
      r.set_content(std::string(100000, 'e'), "text/plain");
    });
    svr_.Get("/redirect", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/target", 302); });
    svr_.Get("/target", [this](const httplib::Request&, httplib::Response& r) {
      ++targetHits;
      r.set_content("target", "text/plain");
    });
    svr_.Get("/hang", [this](const httplib::Request&, httplib::Response& r) {
      for (int i = 0; i < 50 && !stopping_; ++i) std::this_thread::sleep_for(100ms);
      r.set_content("late", "text/plain");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Site() {
    stopping_ = true;
    svr_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::atomic<int> targetHits{0};

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The stand-in core as a plain SOCKS5 proxy on a free port.
class SocksProxy {
 public:
  SocksProxy() : port(doubles::freePort()) {
    base::Json doc = {
        {"inbounds", base::Json::array({{{"listen", "127.0.0.1"}, {"port", port}, {"protocol", "socks"}}})},
        {"log", {{"error", dir.file("core.log")}}},
        {"outbounds", base::Json::array({{{"tag", "direct"}, {"protocol", "freedom"}}})},
        {"routing", {{"rules", base::Json::array()}}}};
    testutil::writeAll(dir.file("config.json"), base::dumpJson(doc));
    platform::ProcessSpec procSpec{doubles::fakecorePath(), {"run", "-c", dir.file("config.json")}, dir.path(),
                               dir.file("core.out"), {}};
    proc = platform::startProcess(procSpec).val;
    ready = doubles::waitForPort("127.0.0.1", port, 5000ms);
  }
  ~SocksProxy() {
    if (proc) {
      proc->kill();
      proc->waitFor(5s);
    }
  }
  testutil::TempDir dir;
  int port;
  std::shared_ptr<platform::Process> proc;
  bool ready = false;
};

class ProbeTest : public ::testing::Test {
 protected:
  void TearDown() override { base::setSettings(base::defaultSettings()); }
  void probeURLs(std::vector<std::string> urls) {
    base::Settings s = base::defaultSettings();
    s.probeURLs = std::move(urls);
    base::setSettings(s);
  }
  Site site;
  std::string dead = "http://127.0.0.1:" + std::to_string(doubles::freePort()) + "/";
};

TEST_F(ProbeTest, ThroughTheProxyAnyAnswerCounts) {
  SocksProxy proxy;
  ASSERT_TRUE(proxy.ready) << testutil::readAll(proxy.dir.file("core.out"));
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    bool want;
  };
  const Case cases[] = {
      {"204", {site.url("/204"), dead}, true},
      {"an error status", {site.url("/500"), dead}, true},
      {"a redirect, not followed", {site.url("/redirect"), dead}, true},
      {"the first fails, the second answers", {dead, site.url("/204")}, true},
      {"both fail", {dead, dead}, false},
      {"no URLs", {}, false},
  };
  for (const auto& c : cases) {
    probeURLs(c.urls);
    EXPECT_EQ(engine::probeVia(proxy.port, 3s), c.want) << c.name;
  }
  EXPECT_EQ(site.targetHits.load(), 0) << "the redirect was followed";
}

TEST_F(ProbeTest, NoProxyListeningFails) {
  probeURLs({site.url("/204"), site.url("/204")});
  EXPECT_FALSE(engine::probeVia(doubles::freePort(), 2s));
}

TEST_F(ProbeTest, ASlowAnswerFailsAtTheTimeOut) {
  SocksProxy proxy;
  ASSERT_TRUE(proxy.ready);
  probeURLs({site.url("/hang"), site.url("/hang")});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine::probeVia(proxy.port, 500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ProbeTest, DirectRequests) {
  probeURLs({dead, site.url("/redirect")});
  EXPECT_TRUE(engine::directWorks(3s));
  EXPECT_EQ(site.targetHits.load(), 0);

  probeURLs({dead, dead});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine::directWorks(1200ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1000ms) << "gave up before the time was up";
  EXPECT_LT(took, 3s);

  // No request outlives the limit, even one that never answers.
  probeURLs({site.url("/hang"), site.url("/hang")});
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine::directWorks(800ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ProbeTest, WithoutAProxy) {
  base::Settings s = base::defaultSettings();
  struct Case {
    const char* name;
    std::vector<std::string> internetURLs, probeURLs;
    bool internet, tunIP;
  };
  const Case cases[] = {
      {"answers of any status", {dead, site.url("/500")}, {"https://198.51.100.1/", site.url("/500")}, true, true},
      {"nothing answers", {dead, dead}, {"https://198.51.100.1/", dead}, false, false},
      {"only the plain-HTTP probe is the address probe", {}, {site.url("/204").replace(0, 4, "https")}, false, false},
  };
  for (const auto& c : cases) {
    s.internetURLs = c.internetURLs;
    s.probeURLs = c.probeURLs;
    base::setSettings(s);
    EXPECT_EQ(engine::internetUp(), c.internet) << c.name;
    EXPECT_EQ(engine::tunIPWorks(2s), c.tunIP) << c.name;
  }
  EXPECT_TRUE(engine::getOK(site.url("/redirect"), 2s));
  EXPECT_EQ(site.targetHits.load(), 0) << "the redirect was followed";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine::getOK(site.url("/hang"), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The adapter's DNS server as the core would be: a real DNS server that
// answers the check domain and its subdomains.
TEST_F(ProbeTest, TheAdaptersDnsServer) {
  doubles::DnsPeer dns({"check.test"});
  ASSERT_TRUE(dns.ok()) << dns.error();
  base::Settings s = base::defaultSettings();
  s.dnsCheckDomain = "check.test";
  s.tunDNS = dns.resolver();
  base::setSettings(s);
  EXPECT_TRUE(engine::tunDNSWorks(3s));
  s.tunDNS = "127.0.0.1:" + std::to_string(doubles::freePort());
  base::setSettings(s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine::tunDNSWorks(700ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(CanTunTest, NoTunVariableForbidsAdapterMode) {
  testutil::TempDir dir;
  std::string core = dir.file("xray");
  setenv("NERIO_NO_TUN", "1", 1);
  EXPECT_FALSE(engine::canTun(core));
  setenv("NERIO_NO_TUN", "", 1);  // set but empty: no effect
  EXPECT_EQ(engine::canTun(core), platform::isAdmin() && platform::tunDriverPresent(dir.path()));
  unsetenv("NERIO_NO_TUN");
  EXPECT_EQ(engine::canTun(core), platform::isAdmin() && platform::tunDriverPresent(dir.path()));
}

}  // namespace
