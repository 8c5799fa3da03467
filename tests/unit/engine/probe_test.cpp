// The channel probes: through a real SOCKS5 proxy (the stand-in core on a
// free port) and directly, against a loopback site that answers with every
// kind of status.
#include "engine/env.h"
#include "engine/probe.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <thread>

#include "base/json.h"
#include "base/settings.h"
#include "doubles/core/fakecore.h"
#include "doubles/core/loopback.h"
#include "doubles/service/dns_peer.h"
#include "platform/process.h"
#include "platform/rights.h"
#include "testutil/socks.h"
#include "testutil/testutil.h"

using namespace nerio;
using namespace std::chrono_literals;

namespace {

// A loopback site: "/204", "/500", "/redirect" (302 to "/target"),
// "/target" (counted), "/hang" (answers after 5 s); for the download test
// "/full" (exactly 64 KiB), "/more" (200 KB), "/short" (one byte less than
// 64 KiB), "/403", "/to-full" (302 to "/full"); "/debug/vars" answers with
// `varsStatus` and `varsBody`, as a core's metrics listener would.
class Site {
 public:
  // The handlers are registered before the listening thread starts, and the constructor returns
  // once the server is running, so a test can request a page straight away.
  Site() {
    // 64 KiB is 65536 bytes: one page of exactly that size, one well above it and one a single
    // byte below, to pin down the limit of the download test.
    const std::pair<const char*, int> sized[] = {{"/full", 65536}, {"/more", 200000}, {"/short", 65535}};
    // Each handler keeps its own copy of the size, since the array is gone by the time a request
    // arrives.
    for (const auto& page : sized)
      svr_.Get(page.first, [size = static_cast<size_t>(page.second)](const httplib::Request&, httplib::Response& r) {
        r.set_content(std::string(size, 'b'), "application/octet-stream");
      });
    svr_.Get("/403", [](const httplib::Request&, httplib::Response& r) {
      r.status = 403;
      r.set_content("forbidden", "text/plain");
    });
    svr_.Get("/to-full", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/full", 302); });
    // Handlers run on the server's threads while vars() is called from the test, hence the lock.
    svr_.Get("/debug/vars", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard<std::mutex> l(varsMu_);
      r.status = varsStatus_;
      r.set_content(varsBody_, "application/json");
    });
    svr_.Get("/204", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    // The body is large as well, so an error answer counts even when it brings 100000 bytes with
    // it.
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
      // 50 slices of 100 ms make the 5 s. Looking at stopping_ between slices lets the destructor
      // finish after about one slice instead of the whole wait.
      for (int i = 0; i < 50 && !stopping_; ++i) std::this_thread::sleep_for(100ms);
      r.set_content("late", "text/plain");
    });
    // Binding here rather than in the thread means the port is known before anything reads it.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // The flag goes up first so that a waiting "/hang" handler ends early. The join must come before
  // the members are destroyed, because the handlers and the thread use them through `this`.
  ~Site() {
    stopping_ = true;
    svr_.stop();
    thread_.join();
  }
  // `path` has to start with a slash; nothing is put between it and the port.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  // Status and body change under one lock, so a request never sees the new status with the old
  // body.
  void vars(int status, std::string body) {
    std::lock_guard<std::mutex> l(varsMu_);
    varsStatus_ = status;
    varsBody_ = std::move(body);
  }
  // Atomic because it is raised on a server thread and read by the test. Staying at 0 is the proof
  // that a redirect was not followed.
  std::atomic<int> targetHits{0};

 private:
  // Guards varsStatus_ and varsBody_.
  std::mutex varsMu_;
  int varsStatus_ = 200;
  std::string varsBody_;
  httplib::Server svr_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

using testutil::SocksProxy;

// Each test gets its own site and dead URL. The settings, however, belong to the whole process, so
// they have to be put back after each test.
class ProbeTest : public ::testing::Test {
 protected:
  // Without this the next test would run with the URLs and DNS server of the last one.
  void TearDown() override { base::setSettings(base::defaultSettings()); }
  // Starts from the defaults, so nothing but the URL list differs from them.
  void probeURLs(std::vector<std::string> urls) {
    base::Settings s = base::defaultSettings();
    s.probeURLs = std::move(urls);
    base::setSettings(s);
  }
  Site site;
  // A loopback URL on a port nobody listens on: the connection is refused at once, which keeps the
  // failing rows quick.
  std::string dead = "http://127.0.0.1:" + std::to_string(doubles::freePort()) + "/";
};

// One answer from the list is enough, whatever its status; an empty list fails.
TEST_F(ProbeTest, ThroughTheProxyAnyAnswerCounts) {
  SocksProxy proxy;
  // If the proxy did not start, the rows would fail for a reason that has nothing to do with the
  // probe, so stop here and show the core's output.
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
  // Checked after the whole table: the 302 itself was the answer, and its target was never
  // fetched.
  EXPECT_EQ(site.targetHits.load(), 0) << "the redirect was followed";
}

// The site is up and would answer a direct request, so a failure here shows that the probe does
// not go round a missing proxy.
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
  // The bound lies between the 500 ms limit and the 5 s after which "/hang" does answer, leaving
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ProbeTest, DirectRequests) {
  probeURLs({dead, site.url("/redirect")});
  EXPECT_TRUE(engine::directWorks(3s));
  EXPECT_EQ(site.targetHits.load(), 0);

  probeURLs({dead, dead});
  auto start = std::chrono::steady_clock::now();
  // Refused connections come back at once, so only repeated tries can fill the time. The check
  // below that at least 1000 ms of the 1200 ms went by tells this apart from giving up after the
  // first round.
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

// internetUp reads internetURLs and tunIPWorks reads probeURLs, so one row can test both. The
// third row turns the site's URL into "https" by replacing its first four letters; with no
// plain-HTTP URL in the list the address probe has nothing to ask and fails. Its internetURLs is
// empty, which is a failure too.
TEST_F(ProbeTest, WithoutAProxy) {
  base::Settings s = base::defaultSettings();
  struct Case {
    const char* name;
    std::vector<std::string> internetURLs, probeURLs;
    bool internet, tunIP;
  };
  // The https URL names an address reserved for documentation, where no answer is to be expected.
  // In the first row the plain-HTTP URL after it still makes the probe succeed.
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
  // getOK takes its URL as an argument instead of reading it from the settings. A 302 is good
  // enough for it, and it does not go on to the target.
  EXPECT_TRUE(engine::getOK(site.url("/redirect"), 2s));
  EXPECT_EQ(site.targetHits.load(), 0) << "the redirect was followed";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine::getOK(site.url("/hang"), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A UDP port on loopback that takes every question and answers none.
class SilentUdp {
 public:
  // Binding to port 0 lets the system choose, and getsockname tells which port it was. If any step
  // fails port_ stays 0, which the test checks before using it. The socket is never read, but
  // holding it bound makes questions vanish instead of being refused.
  SilentUdp() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentUdp() {
    // A failed socket() leaves -1 here, which must not be passed to close.
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The adapter's DNS server as the core would be, a real one: a server that
// answers the name asked for counts, and so does one that answers that the
// name does not exist (it answered); one that refuses the question, one
// that never answers and a port where nobody listens do not, and none of
// them holds the check past its time-out.
TEST_F(ProbeTest, TheAdaptersDnsServer) {
  // The first list holds names that get an address, the second names reported as missing.
  // "elsewhere.test" is in neither, and that is the question this server refuses.
  doubles::DnsPeer dns({"answered.test"}, {"missing.test"});
  ASSERT_TRUE(dns.ok()) << dns.error();
  SilentUdp silent;
  ASSERT_GT(silent.port(), 0);
  struct Case {
    const char* name;
    std::string server, domain;
    bool want;
  };
  const Case cases[] = {
      {"a name it knows", dns.resolver(), "answered.test", true},
      {"no such name", dns.resolver(), "missing.test", true},
      {"a refused question", dns.resolver(), "elsewhere.test", false},
      {"a server that never answers", "127.0.0.1:" + std::to_string(silent.port()), "answered.test", false},
      {"nobody on the port", "127.0.0.1:" + std::to_string(doubles::freePort()), "answered.test", false},
  };
  for (const auto& c : cases) {
    // Both the server and the name to ask for come from the settings, so they are set anew for
    // each row.
    base::Settings s = base::defaultSettings();
    s.dnsCheckDomain = c.domain;
    s.tunDNS = c.server;
    base::setSettings(s);
    auto start = std::chrono::steady_clock::now();
    // The silent server can end only by the 700 ms limit, while a closed port may be reported by
    // the system earlier; both must come out as false.
    EXPECT_EQ(engine::tunDNSWorks(700ms), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
  }
}

// The download test: the three URLs at once through the proxy. The clock
// never moves, so every answer below came without waiting out the time.
TEST_F(ProbeTest, DownloadTestPassesOnAWhole64KiBOrAnyOtherStatus) {
  // Unlike the plain probe, this one follows redirects and judges the size: a 200 cut at 65535
  // bytes fails, while a 403 passes because an answer got through the channel.
  SocksProxy proxy;
  ASSERT_TRUE(proxy.ready) << testutil::readAll(proxy.dir.file("core.out"));
  const std::string full = site.url("/full"), more = site.url("/more"), cut = site.url("/short");
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    bool want;
  };
  // One success outweighs the other two results, as in the row with a dead URL, a short page and a
  // full one. The dead URLs beside the 403 and the redirect make sure that those answers alone
  // decide.
  const Case cases[] = {
      {"a whole 64 KiB", {full, full, full}, true},
      {"more than 64 KiB, read up to 64 KiB", {more, more, more}, true},
      {"one byte short every time", {cut, cut, cut}, false},
      {"a 403 came through the channel", {site.url("/403"), dead, dead}, true},
      {"a redirect to the download is followed", {site.url("/to-full"), dead, dead}, true},
      {"one of three delivers", {dead, cut, full}, true},
      {"all three fail", {dead, dead, dead}, false},
      {"no URLs", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Settings s = base::defaultSettings();
    s.bigProbeURLs = c.urls;
    base::setSettings(s);
    // A new clock per row, and nobody advances it: a row whose three requests have all failed must
    // return then, or the test would hang.
    base::FakeClock clock;
    EXPECT_EQ(engine::bigProbeVia(proxy.port, 5s, clock), c.want);
  }
  base::Settings s = base::defaultSettings();
  // These URLs would pass if fetched directly, so the failure comes from the missing proxy.
  s.bigProbeURLs = {full, full, full};
  base::setSettings(s);
  base::FakeClock clock;
  EXPECT_FALSE(engine::bigProbeVia(doubles::freePort(), 5s, clock)) << "no proxy listening";
}

TEST_F(ProbeTest, DownloadTestGivesUpASecondAfterItsTimeOut) {
  SocksProxy proxy;
  ASSERT_TRUE(proxy.ready) << testutil::readAll(proxy.dir.file("core.out"));
  base::Settings s = base::defaultSettings();
  const std::string hang = site.url("/hang");
  s.bigProbeURLs = {hang, hang, hang};
  base::setSettings(s);
  // The requests' own limit (the clock's 30 s in real time) lies far beyond
  // the test: only the clock can end the wait.
  base::FakeClock clock;
  // -1 stands for "still running", 0 and 1 for the outcome. Atomic since the probe's thread writes
  // it while this one reads.
  std::atomic<int> result{-1};
  std::thread probe([&] { result = engine::bigProbeVia(proxy.port, 30s, clock) ? 1 : 0; });
  // The clock may move only once the probe is waiting on it; time advanced before that would not
  // count towards its wait.
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(30s);
  // Real time, giving a probe that wrongly ends at 30 s the chance to show it. At 30 s it must
  // still be waiting; the further second, 31 s in all, ends it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(result.load(), -1) << "gave up at the time-out itself";
  clock.advance(1s);
  EXPECT_TRUE(testutil::eventually([&] { return result.load() != -1; }, 3000ms));
  probe.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(ProbeTest, CoreCountersFromAWellFormedAnswerOnly) {
  // The text is pasted in unparsed, so a row can put in a broken or cut-off object as easily as a
  // good one.
  auto vars = [](const std::string& proxy) {
    return R"({"cmdline":["xray"],"stats":{"outbound":{"direct":{"uplink":7,"downlink":8},"proxy":)" + proxy + "}}}";
  };
  // The failover group's document: the partner's counters beside the
  // connected server's.
  auto withReserve = [](const std::string& proxy, const std::string& reserve) {
    return R"({"stats":{"outbound":{"direct":{"uplink":7,"downlink":8},"proxy":)" + proxy + R"(,"reserve":)" +
           reserve + "}}}";
  };
  // In rows that expect no counters, up and down are expected to be 0.
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool found;
    int64_t up, down;
  };
  // A missing "reserve" is fine, but a malformed one spoils the whole answer, and "proxy" must be
  // there. The sum must fit in 64 bits: 9223372036854775806 + 1 is accepted as INT64_MAX, while
  // 9223372036854775807 + 1 makes the answer unusable instead of wrapping or being capped.
  // Fractions, strings, flags and null are not converted to numbers. The row with 100000 nested
  // brackets must return normally, without running out of stack.
  const Case cases[] = {
      {"the proxy outbound's counters", 200, vars(R"({"uplink":1234,"downlink":56789})"), true, 1234, 56789},
      {"nothing moved yet", 200, vars(R"({"uplink":0,"downlink":0})"), true, 0, 0},
      {"the partner's counters added", 200,
       withReserve(R"({"uplink":1000,"downlink":2000})", R"({"uplink":30,"downlink":40000})"), true, 1030, 42000},
      {"the partner carrying alone", 200, withReserve(R"({"uplink":0,"downlink":0})", R"({"uplink":5,"downlink":6})"),
       true, 5, 6},
      {"the sum at the 64-bit limit", 200,
       withReserve(R"({"uplink":9223372036854775806,"downlink":0})", R"({"uplink":1,"downlink":0})"), true, INT64_MAX,
       0},
      {"the sum beyond the 64-bit limit", 200,
       withReserve(R"({"uplink":9223372036854775807,"downlink":0})", R"({"uplink":1,"downlink":0})"), false, 0, 0},
      {"the partner's counter malformed", 200,
       withReserve(R"({"uplink":1,"downlink":2})", R"({"uplink":-1,"downlink":2})"), false, 0, 0},
      {"the partner not an object", 200, withReserve(R"({"uplink":1,"downlink":2})", "[]"), false, 0, 0},
      {"the partner without the connected server", 200,
       R"({"stats":{"outbound":{"reserve":{"uplink":1,"downlink":2}}}})", false, 0, 0},
      {"the largest 64-bit counter", 200, vars(R"({"uplink":9223372036854775807,"downlink":5})"), true, INT64_MAX, 5},
      {"not JSON", 200, "<html>expvar</html>", false, 0, 0},
      {"an empty answer", 200, "", false, 0, 0},
      {"cut short", 200, vars(R"({"uplink":1,"downl)"), false, 0, 0},
      {"an array", 200, "[1,2,3]", false, 0, 0},
      {"no stats", 200, R"({"memstats":{"Alloc":1}})", false, 0, 0},
      {"stats not an object", 200, R"({"stats":[{"outbound":{}}]})", false, 0, 0},
      {"no proxy outbound", 200, R"({"stats":{"outbound":{"direct":{"uplink":7,"downlink":8}}}})", false, 0, 0},
      {"proxy not an object", 200, vars("7"), false, 0, 0},
      {"a counter missing", 200, vars(R"({"uplink":12})"), false, 0, 0},
      {"a negative counter", 200, vars(R"({"uplink":-1,"downlink":5})"), false, 0, 0},
      {"beyond the 64-bit range", 200, vars(R"({"uplink":12,"downlink":9223372036854775808})"), false, 0, 0},
      {"beyond any integer", 200, vars(R"({"uplink":1e30,"downlink":5})"), false, 0, 0},
      {"a fraction", 200, vars(R"({"uplink":12,"downlink":1.5})"), false, 0, 0},
      {"a counter as a string", 200, vars(R"({"uplink":"12","downlink":5})"), false, 0, 0},
      {"a counter as a flag", 200, vars(R"({"uplink":12,"downlink":true})"), false, 0, 0},
      {"a counter as null", 200, vars(R"({"uplink":null,"downlink":5})"), false, 0, 0},
      {"nested beyond reason", 200, std::string(100000, '[') + std::string(100000, ']'), false, 0, 0},
      {"a good body with status 500", 500, vars(R"({"uplink":1,"downlink":2})"), false, 0, 0},
      {"a good body with status 404", 404, vars(R"({"uplink":1,"downlink":2})"), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the request, so the answer below belongs to this row.
    site.vars(c.status, c.body);
    engine::Traffic t = engine::coreTraffic(site.port(), 2s);
    EXPECT_EQ(t.found, c.found);
    // Compared in the refused rows too, so half an answer can't slip out: with uplink 12 and
    // downlink 1.5 the result is 0 and 0, not 12 and 0.
    EXPECT_EQ(t.up, c.up);
    EXPECT_EQ(t.down, c.down);
  }
  engine::Traffic t = engine::coreTraffic(doubles::freePort(), 2s);
  EXPECT_FALSE(t.found) << "nothing listening";
  EXPECT_EQ(t.up, 0);
  EXPECT_EQ(t.down, 0);
}

TEST(CanTunTest, NoTunVariableForbidsAdapterMode) {
  testutil::TempDir dir;
  // The file need not exist. What matters is its directory, the one the expectations below ask
  // about the driver.
  std::string core = dir.file("xray");
  // The real environment object, so that setenv in this process has an effect on it.
  engine::Env& env = engine::realEnv();
  setenv("NERIO_NO_TUN", "1", 1);
  // The variable wins whatever the rights and the driver are, hence a fixed expectation here.
  EXPECT_FALSE(engine::canTun(env, core));
  setenv("NERIO_NO_TUN", "", 1);  // set but empty: no effect
  // Whether the adapter can be used depends on the machine and the user running the test, so the
  // expected value is worked out from the same two conditions instead of being written down.
  EXPECT_EQ(engine::canTun(env, core), platform::isAdmin() && platform::tunDriverPresent(dir.path()));
  // An unset variable must behave like an empty one; this also clears it for the tests that
  // follow.
  unsetenv("NERIO_NO_TUN");
  EXPECT_EQ(engine::canTun(env, core), platform::isAdmin() && platform::tunDriverPresent(dir.path()));
}

}  // namespace
