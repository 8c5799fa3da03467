// The real core on both ends: the engine's own document for each kind of
// server the service runs (WebSocket, xhttp over TLS with the default
// tuning, raw with Reality and the vision flow) carries pages through a
// real Xray VLESS server on 127.0.0.2, and the server's access log names
// every destination it reached.
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/strings.h"
#include "doubles/core/loopback.h"
#include "doubles/core/page_server.h"
#include "doubles/xray/xray_server.h"
#include "engine/app.h"
#include "engine/core.h"
#include "engine/journal.h"
#include "platform/process.h"
#include "testutil/channel.h"
#include "testutil/cores.h"
#include "testutil/testutil.h"

namespace nerio::doubles {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUuid = "5c6e2a4c-37a9-4b0e-9a55-0e1f7d3b9c21";

base::Result<base::HttpResponse> fetch(const std::string& url, const std::string& proxy,
                                        std::chrono::milliseconds timeout = 8000ms) {
  base::HttpRequest req;
  req.url = url;
  req.proxy = proxy;
  req.timeout = timeout;
  return base::httpDo(req);
}

// An engine object whose core is the real one, for documents and starts.
struct Engine {
  testutil::TempDir dir;
  std::unique_ptr<engine::App> app;
  explicit Engine(const chans::Node& node) {
    testutil::installXrayCore(dir.file("xray"));
    app = std::make_unique<engine::App>(dir.path(), dir.file("xray"), false);
    base::MutexLock l(app->mu);
    app->stateLocked().Key = kUuid;
    app->stateLocked().Nodes = {node};
  }
  base::Error start(const chans::Node& node) {
    base::MutexLock run(app->runMu);
    return app->startXray(node);
  }
  ~Engine() {
    base::MutexLock run(app->runMu);
    app->stopXray();
  }
};

class XrayCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::eventually(testutil::corePortsFree, 60s)) << "another core holds the ports";
    auto pg = PageServer::start("127.0.0.1");
    ASSERT_TRUE(pg.ok()) << pg.err.str();
    page = std::move(pg.val);
  }
  std::string socks() const { return "socks5h://127.0.0.1:" + std::to_string(engine::kSocksPort); }
  std::string http() const { return "http://127.0.0.1:" + std::to_string(engine::kHttpPort); }
  std::unique_ptr<PageServer> page;
};

struct Kind {
  const char* name;
  VlessServerOptions opts;
  // The core's WebSocket transport now and then answers a plain-HTTP
  // request made through its HTTP inbound with 503 (its own race, not the
  // document's), so those rows go through the SOCKS inbound only.
  bool httpInbound = true;
};

TEST_F(XrayCoreTest, EachKindOfServerCarriesPagesForTheEnginesDocument) {
  const Kind kinds[] = {
      {"raw", {.uuid = kUuid}},
      {"ws", {.uuid = kUuid, .transport = Transport::Ws, .path = "/nerio-ws"}, false},
      {"ws over TLS", {.uuid = kUuid, .transport = Transport::Ws, .path = "/nerio-ws", .security = Security::Tls}, false},
      {"xhttp over TLS", {.uuid = kUuid, .transport = Transport::Xhttp, .path = "/x", .security = Security::Tls}},
      {"raw, Reality, vision",
       {.uuid = kUuid, .transport = Transport::Raw, .security = Security::Reality, .flow = "xtls-rprx-vision"}},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    auto server = VlessServer::start(k.opts);
    ASSERT_TRUE(server.ok()) << server.err.str();
    // Go's crypto trusts the test CA through this variable, which the
    // core inherits from the engine.
    testutil::ScopedEnv ca("SSL_CERT_FILE", server.val->caFile());
    chans::Node node = server.val->node("Nerio-T");
    Engine e(node);
    ASSERT_FALSE(e.start(node)) << testutil::readAll(e.dir.file("core0.out"));

    auto bySocks = fetch(page->url("/page"), socks());
    ASSERT_TRUE(bySocks.ok()) << bySocks.err.str() << "\n" << testutil::readAll(e.dir.file("core0.log"));
    EXPECT_EQ(bySocks.val.body, kPageBody);
    std::string access = server.val->accessLog();
    EXPECT_TRUE(base::contains(access, "accepted tcp:127.0.0.1:" + std::to_string(page->port()))) << access;
    if (!k.httpInbound) continue;
    auto byHttp = fetch("http://localhost:" + std::to_string(page->port()) + "/page", http());
    ASSERT_TRUE(byHttp.ok()) << byHttp.err.str();
    EXPECT_EQ(byHttp.val.body, kPageBody);
    access = server.val->accessLog();
    EXPECT_TRUE(base::contains(access, "accepted tcp:localhost:" + std::to_string(page->port()))) << access;
  }
}

TEST_F(XrayCoreTest, AStrangerIsRefused) {
  struct Case {
    const char* name;
    VlessServerOptions opts;
    void (*spoil)(chans::Node&);
  };
  const Case cases[] = {
      {"unknown user id", {.uuid = kUuid}, [](chans::Node& n) { n.UUID = "00000000-0000-4000-8000-000000000000"; }},
      {"Reality with another key",
       {.uuid = kUuid, .transport = Transport::Raw, .security = Security::Reality, .flow = "xtls-rprx-vision"},
       [](chans::Node& n) { n.PBK = "Y6Fg3Rs2mH3h0rH6HhWzt0zz1mY8vH1lFzKxrfgEukE"; }},
      {"vision flow missing", {.uuid = kUuid, .transport = Transport::Raw, .security = Security::Reality,
                               .flow = "xtls-rprx-vision"},
       [](chans::Node& n) { n.Flow.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = VlessServer::start(c.opts);
    ASSERT_TRUE(server.ok()) << server.err.str();
    chans::Node node = server.val->node("Nerio-T");
    c.spoil(node);
    Engine e(node);
    ASSERT_FALSE(e.start(node)) << testutil::readAll(e.dir.file("core0.out"));
    auto r = fetch(page->url("/page"), socks(), 3000ms);
    EXPECT_FALSE(r.ok() && r.val.body == kPageBody);
    EXPECT_FALSE(base::contains(server.val->accessLog(), "accepted tcp:127.0.0.1:" + std::to_string(page->port())));
  }
}

TEST_F(XrayCoreTest, NothingIsCarriedOnceTheServerStops) {
  auto server = VlessServer::start({.uuid = kUuid});
  ASSERT_TRUE(server.ok()) << server.err.str();
  chans::Node node = server.val->node("Nerio-T");
  Engine e(node);
  ASSERT_FALSE(e.start(node));
  ASSERT_TRUE(fetch(page->url("/page"), socks()).ok());
  server.val->stop();
  auto r = fetch(page->url("/page"), socks(), 3000ms);
  EXPECT_FALSE(r.ok() && r.val.body == kPageBody);
}

// What the engine looks for in a failed core's output, said by the real
// core when it runs the engine's document.
TEST_F(XrayCoreTest, FailedStartsSayWhatTheEngineLooksFor) {
  chans::Node node;
  node.Tag = "Nerio-T";
  node.Host = "127.0.0.2";
  node.Port = 443;
  node.UUID = kUuid;
  node.Net = "ws";
  {
    SCOPED_TRACE("a geoip matcher with no geoip.dat beside the core");
    Engine e(node);
    ASSERT_FALSE(e.app->writeConfig(node));
    // The engine leaves such matchers out when the files are missing; a
    // document that has one anyway is what the wording is for.
    base::Json doc = base::Json::parse(testutil::readAll(e.dir.file("config.json")));
    doc["routing"]["rules"].push_back({{"type", "field"}, {"ip", {"geoip:ru"}}, {"outboundTag", "direct"}});
    testutil::writeAll(e.dir.file("config.json"), doc.dump(2));
    platform::ProcessSpec spec;
    spec.exe = e.dir.file("xray");
    spec.args = {"run", "-c", e.dir.file("config.json")};
    spec.workDir = e.dir.path();
    spec.outputFile = e.dir.file("core0.out");
    spec.extraEnv = {{"XRAY_LOCATION_ASSET", e.dir.path()}};
    auto p = platform::startProcess(spec);
    ASSERT_TRUE(p.ok()) << p.err.str();
    ASSERT_TRUE(p.val->waitFor(10s));
    std::string out = testutil::readAll(e.dir.file("core0.out"));
    EXPECT_EQ(engine::причинаОтказа(out),
              "рядом с ядром нет файлов geoip.dat и geosite.dat — переустановите приложение")
        << out;
  }
  {
    SCOPED_TRACE("HTTP port taken");
    auto taken = listenTcp("127.0.0.1", engine::kHttpPort);
    ASSERT_TRUE(taken.ok()) << taken.err.str();
    Engine e(node);
    base::Error err = e.start(node);
    close(taken.val);
    EXPECT_TRUE(base::contains(testutil::readAll(e.dir.file("core0.out")), "address already in use"))
        << testutil::readAll(e.dir.file("core0.out"));
    EXPECT_EQ(err.str(), "порт занят: возможно, уже запущена вторая копия Nerio");
  }
}

}  // namespace
}  // namespace nerio::doubles
