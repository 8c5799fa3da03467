// Every kind of server the service runs (raw with Reality and the vision
// flow, xhttp over TLS with the default tuning, WebSocket) through the
// engine's own flows, with the real Xray core as the engine's core and real
// Xray VLESS servers on loopback addresses of their own: the connect, the
// watch loop's switch to a server of another kind, the core's own failover
// group, the return from a reserve server and the disconnect. Each server's
// access log names every site it reached, so the tests see which server
// carried the user's traffic. The engine's clock runs ten times faster than
// real time; the core's own timers (its failover probes) do not.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "engine/app.h"
#include "engine/failover.h"
#include "engine/probe.h"
#include "platform/dial.h"
#include "testutil/channel.h"

using namespace nerio;
using namespace std::chrono_literals;
using doubles::Security;
using doubles::Transport;
using doubles::VlessServer;
using doubles::VlessServerOptions;
using testutil::ChannelTest;

namespace {

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

struct Kind {
  const char* name;
  VlessServerOptions opts;
};

// The kinds of server of the service, in an order in which each one's
// successor (round the end) is of another transport.
const Kind kKinds[] = {
    {"raw, Reality, vision",
     {.uuid = testutil::kChannelUuid, .transport = Transport::Raw, .security = Security::Reality, .flow = "xtls-rprx-vision"}},
    {"xhttp over TLS", {.uuid = testutil::kChannelUuid, .transport = Transport::Xhttp, .path = "/x", .security = Security::Tls}},
    {"ws", {.uuid = testutil::kChannelUuid, .transport = Transport::Ws, .path = "/nerio-ws"}},
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

const Kind& kindAfter(size_t i) { return kKinds[(i + 1) % kKindCount]; }

// The counters "uplink" and "downlink" of one outbound in the core's
// metrics, as they stand; nothing when the core does not answer or has no
// entry for it.
struct Counters {
  int64_t up = 0, down = 0;
};
std::optional<Counters> outboundCounters(const std::string& tag) {
  base::HttpRequest req;
  req.url = base::format("http://127.0.0.1:%d/debug/vars", engine::kMetricsPort);
  req.timeout = 2000ms;
  auto r = base::httpDo(req);
  if (!r.ok()) return std::nullopt;
  base::Json doc = base::parseJson(r.val.body);
  if (!doc.is_object() || !doc.contains("stats")) return std::nullopt;
  const base::Json& out = doc["stats"]["outbound"];
  if (!out.is_object() || !out.contains(tag)) return std::nullopt;
  return Counters{out[tag].value("uplink", int64_t{0}), out[tag].value("downlink", int64_t{0})};
}

// What the core's failover probes last found of an outbound: true alive,
// false dead, nothing while it has not been probed.
std::optional<bool> observedAlive(const std::string& tag) {
  base::HttpRequest req;
  req.url = base::format("http://127.0.0.1:%d/debug/vars", engine::kMetricsPort);
  req.timeout = 2000ms;
  auto r = base::httpDo(req);
  if (!r.ok()) return std::nullopt;
  base::Json doc = base::parseJson(r.val.body);
  if (!doc.is_object() || !doc.contains("observatory") || !doc["observatory"].is_object() ||
      !doc["observatory"].contains(tag))
    return std::nullopt;
  return doc["observatory"][tag].value("alive", false);
}

class KindsTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    auto s = doubles::PageServer::start();
    ASSERT_TRUE(s.ok()) << s.err.str();
    site = std::move(s.val);
  }
  void TearDown() override {
    ChannelTest::TearDown();
    trusted.reset();
  }

  // A server of `kind` on `host`.
  std::unique_ptr<VlessServer> server(const Kind& kind, const std::string& host) {
    VlessServerOptions o = kind.opts;
    o.host = host;
    auto s = VlessServer::start(o);
    EXPECT_TRUE(s.ok()) << kind.name << ": " << s.err.str();
    return s.ok() ? std::move(s.val) : nullptr;
  }

  // Go's crypto in the engine's core trusts exactly these test CAs (their
  // certificates in one file) through SSL_CERT_FILE, which the core
  // inherits from the engine's environment.
  void trust(const std::vector<std::string>& caFiles) {
    std::string bundle;
    for (const auto& f : caFiles)
      if (!f.empty()) bundle += testutil::readAll(f);
    testutil::writeAll(caDir.file("bundle.pem"), bundle);
    trusted.reset();
    trusted = std::make_unique<testutil::ScopedEnv>("SSL_CERT_FILE", caDir.file("bundle.pem"));
  }

  // Whether `s` carried a connection to the page server `p`. The user's
  // own traffic goes to `site`, which no probe of the engine or the core
  // ever asks.
  static bool reached(const VlessServer& s, const doubles::PageServer& p) {
    return base::contains(s.accessLog(), "accepted tcp:127.0.0.1:" + std::to_string(p.port()));
  }
  // Whether `s` logs a visit to `p` within a few seconds: the server writes
  // its access log a moment after it has carried the request.
  static bool logged(const VlessServer& s, const doubles::PageServer& p) {
    return testutil::eventually([&] { return reached(s, p); }, std::chrono::seconds(5));
  }


  testutil::TempDir caDir;
  std::unique_ptr<testutil::ScopedEnv> trusted;
  std::unique_ptr<doubles::PageServer> site;
};

TEST_F(KindsTest, EachKindCarriesTheUserAndTheWatchLoopLeavesItForAnotherKindWhenItDies) {
  for (size_t i = 0; i < kKindCount; ++i) {
    const Kind& kind = kKinds[i];
    const Kind& next = kindAfter(i);
    SCOPED_TRACE(base::format("%s, then %s", kind.name, next.name));
    auto a = server(kind, "127.0.0.3");
    auto b = server(next, "127.0.0.4");
    ASSERT_TRUE(a && b);
    trust({a->caFile(), b->caFile()});
    makeApp({a->node("Nerio-A"), b->node("Nerio-B")}, R"({"measureOrder":false})");
    const size_t start = journal().size();
    ASSERT_TRUE(connect());
    EXPECT_EQ(selected(), 0);
    EXPECT_EQ(env.systemProxy().server, "127.0.0.1:10809");
    EXPECT_EQ(env.systemProxy().enabled, true);
    EXPECT_EQ(fetchVia(site->url("/page")), doubles::kPageBody);
    EXPECT_TRUE(logged(*a, *site)) << a->accessLog();
    EXPECT_FALSE(reached(*b, *site)) << b->accessLog();

    // The watch loop's own switch: its probes find A gone, a core restart
    // does not bring it back, and it moves the connection to B.
    const int searches = count(journal(), "сторож: итог перебора");
    a->stop();
    ASSERT_TRUE(waitJournal("сторож: итог перебора", 60s, searches + 1)) << journal().substr(start);
    std::string j = journal().substr(start);
    EXPECT_TRUE(base::contains(j, "сторож: ухожу с Nerio-A (frozen=false, )")) << j;
    EXPECT_TRUE(base::contains(j, "сторож: итог перебора idx=1 err=<nil>")) << j;
    EXPECT_EQ(selected(), 1);
    EXPECT_EQ(note(), "Переключились на B");
    EXPECT_EQ(fetchVia(site->url("/page")), doubles::kPageBody);
    EXPECT_TRUE(logged(*b, *site)) << b->accessLog();

    // The disconnect: the core is gone and the system proxy is off.
    app->disconnect();
    EXPECT_TRUE(testutil::eventually([&] { return coreProcesses() == 0; }, 5s)) << coreProcesses();
    EXPECT_TRUE(platform::dialTcp("127.0.0.1", engine::kSocksPort, 300ms)) << "the core's port still accepts";
    EXPECT_EQ(env.systemProxy().enabled, false);
    EXPECT_TRUE(base::contains(journal(), R"(отчёт: отключено {"channel":"Nerio-B"})")) << journal().substr(start);
    EXPECT_FALSE(connected());
    dropApp();
  }
}

TEST_F(KindsTest, TheCoresFailoverGroupCarriesTheUserPastADeadServerWithoutTheEngine) {
  // The failover probes' page, over HTTPS from a test CA of its own.
  auto certs = doubles::makeTestCerts(caDir.path(), "probe.nerio.test", "127.0.0.1");
  ASSERT_TRUE(certs.ok()) << certs.err.str();
  auto probePage = doubles::PageServer::startTls(certs.val.certFile, certs.val.keyFile);
  ASSERT_TRUE(probePage.ok()) << probePage.err.str();
  // The watch loop's download checks have a page of their own: its requests
  // show that a tick found the channel alive.
  auto big = doubles::PageServer::start();
  ASSERT_TRUE(big.ok()) << big.err.str();
  const std::string bigUrl = big.val->url("/bytes/65536");
  settings.bigProbeURLs = {bigUrl, bigUrl, bigUrl};
  applySettings();
  // The core probes every 5 s of real time; the watch loop, every 12 s
  // (120 s of the engine's clock), so that the core's own failover is seen
  // before the engine looks.
  const std::string remote = base::format(
      R"({"measureOrder":false,"watchdogTickSec":120,"failoverShare":100,"failoverProbeSec":5,"failoverUrl":"%s"})",
      probePage.val->url("/page"));

  for (size_t i = 0; i < kKindCount; ++i) {
    const Kind& kind = kKinds[i];
    const Kind& partnerKind = kindAfter(i);
    SCOPED_TRACE(base::format("%s, partner %s", kind.name, partnerKind.name));
    auto a = server(kind, "127.0.0.3");
    auto b = server(partnerKind, "127.0.0.4");
    ASSERT_TRUE(a && b);
    trust({certs.val.caFile, a->caFile(), b->caFile()});
    makeApp({a->node("Nerio-A"), b->node("Nerio-B")}, remote);
    {
      base::MutexLock l(app->mu);
      app->stateLocked().InstallID = "win-0123456789abcdef";
    }
    const size_t start = journal().size();
    ASSERT_TRUE(connect());
    ASSERT_EQ(selected(), 0);
    EXPECT_EQ(app->status().failoverName, "Nerio-B");
    base::Json doc = base::parseJson(testutil::readAll(dir.file("config.json")));
    ASSERT_TRUE(doc["outbounds"].is_array() && doc["outbounds"].size() > 1) << doc.dump(2);
    EXPECT_EQ(doc["outbounds"][1]["tag"], engine::kReserveOutbound);
    EXPECT_EQ(doc["outbounds"][1]["settings"]["vnext"][0]["address"], "127.0.0.4");
    EXPECT_EQ(doc["outbounds"][1]["settings"]["vnext"][0]["port"], b->port());

    // The core's probes find A alive through the HTTPS page (else the
    // balancer would send everything to the partner). A first probe that
    // misses on a loaded machine sends the first requests to the partner
    // until the next one: the user's request waits for A's verdict.
    ASSERT_TRUE(testutil::eventually([] { return observedAlive("proxy") == true; }, 15s))
        << testutil::readAll(dir.file("core0.log"));
    EXPECT_TRUE(logged(*a, *probePage.val)) << a->accessLog();
    // While A lives, the user goes through A.
    EXPECT_EQ(fetchVia(site->url("/page")), doubles::kPageBody);
    EXPECT_TRUE(logged(*a, *site)) << a->accessLog();
    EXPECT_FALSE(reached(*b, *site)) << b->accessLog();

    a->stop();
    const size_t killed = journal().size();
    // The core finds A dead at its next probe and sends the user to B. The
    // user asks twice a second meanwhile: xhttp takes a request's bytes as
    // sent even while its server cannot be reached, and a stream of
    // unanswered requests would rightly bring the engine's own check in.
    bool through = false;
    for (auto end = std::chrono::steady_clock::now() + 20s; !through && std::chrono::steady_clock::now() < end;) {
      through = fetchVia(site->url("/page"), engine::kSocksPort, 2s) == doubles::kPageBody;
      if (!through) std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(through) << journal().substr(start) << testutil::readAll(dir.file("core0.log"));
    EXPECT_TRUE(logged(*b, *site)) << b->accessLog();
    EXPECT_EQ(observedAlive("proxy"), false);
    // The partner's byte counters follow what it carries.
    auto before = outboundCounters(engine::kReserveOutbound);
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(fetchVia(site->url("/bytes/262144")).size(), 262144u);
    auto after = outboundCounters(engine::kReserveOutbound);
    ASSERT_TRUE(after.has_value());
    EXPECT_GE(after->down - before->down, 262144);
    // The request's side is counted as the core's uplink copy gets to it,
    // which may come after the answer has been read.
    EXPECT_TRUE(testutil::eventually([&] {
      after = outboundCounters(engine::kReserveOutbound);
      return after && after->up > before->up;
    }, 5s)) << before->up;

    // The engine was not needed: no failure, no restart, no switch...
    std::string j = journal().substr(killed);
    EXPECT_FALSE(base::contains(j, "сторож:")) << j;
    EXPECT_FALSE(base::contains(j, "ядро запущено")) << j;
    // ...and its next tick finds the channel alive through the partner:
    // the probe passes and the download check follows it.
    int downloads = big.val->requests();
    clock.jump(120s);
    EXPECT_TRUE(testutil::eventually([&] { return big.val->requests() > downloads; }, 10s)) << journal().substr(killed);
    j = journal().substr(killed);
    EXPECT_FALSE(base::contains(j, "сторож:")) << j;
    EXPECT_EQ(selected(), 0);
    EXPECT_TRUE(connected());
    EXPECT_EQ(note(), "");
    dropApp();
  }
}

TEST_F(KindsTest, BackFromAReserveServerToAMainServerOfAnotherKind) {
  struct Case {
    size_t main, reserve;  // kinds
  };
  for (const Case& c : {Case{0, 1}, Case{1, 2}}) {
    SCOPED_TRACE(base::format("main %s, reserve %s", kKinds[c.main].name, kKinds[c.reserve].name));
    auto a = server(kKinds[c.main], "127.0.0.3");
    auto r = server(kKinds[c.reserve], "127.0.0.5");
    ASSERT_TRUE(a && r);
    trust({a->caFile(), r->caFile()});
    makeApp({a->node("Nerio-A"), r->node("Nerio-R")}, R"({"measureOrder":false})");
    {
      base::MutexLock l(app->mu);
      app->stateLocked().Reserve = {"R"};
    }
    // A was in its bad period when the user connected, so the connect
    // went to R; the period is over now.
    app->markBad("Nerio-A");
    const size_t start = journal().size();
    ASSERT_TRUE(connect());
    ASSERT_EQ(selected(), 1);
    {
      base::MutexLock l(app->mu);
      app->memoryLocked().forgiveAll();
    }
    EXPECT_EQ(fetchVia(site->url("/page")), doubles::kPageBody);
    EXPECT_TRUE(logged(*r, *site)) << r->accessLog();
    EXPECT_FALSE(reached(*a, *site)) << a->accessLog();

    const std::string back = R"(отчёт: вернулся с запасного канала {"channel":"Nerio-A"})";
    const int returns = count(journal(), back);
    app->kickWatch(engine::WatchRequest::Reserve, "", false, nullptr);
    ASSERT_TRUE(waitJournal(back, 30s, returns + 1)) << journal().substr(start);
    std::string j = journal().substr(start);
    // A trial core on the ports above the live one judged A before the
    // live core moved.
    size_t trial = j.find("ядро запущено: Nerio-A (tun=false, порт +30)");
    ASSERT_NE(trial, std::string::npos) << j;
    EXPECT_LT(trial, j.find("ядро запущено: Nerio-A (tun=false, порт +0)")) << j;
    EXPECT_EQ(selected(), 0);
    EXPECT_EQ(note(), "Вернулись на A");
    EXPECT_EQ(fetchVia(site->url("/page")), doubles::kPageBody);
    EXPECT_TRUE(logged(*a, *site)) << a->accessLog();
    EXPECT_EQ(coreProcesses(), 1);
    dropApp();
  }
}

}  // namespace
