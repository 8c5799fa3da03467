// The connect sequence end to end: the real engine with the real Xray core as
// its core and real VLESS servers on loopback; the engine object in process
// with the stand-in core for the rules of candidates, passes, ports and
// modes. The system proxy goes through the "reg" stand-in first on PATH.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/http.h"
#include "base/settings.h"
#include "base/strings.h"
#include "doubles/core/fakecore.h"
#include "doubles/core/loopback.h"
#include "doubles/core/page_server.h"
#include "doubles/reg/reg_double.h"
#include "doubles/xray/xray_server.h"
#include "engine/app.h"
#include "engine/fingerprint.h"
#include "engine/journal.h"
#include "engine/probe.h"
#include "engine/state.h"
#include "engine/sysproxy.h"
#include "platform/dial.h"
#include "platform/files.h"
#include "platform/sock.h"
#include "testutil/cores.h"
#include "testutil/engine_proc.h"
#include "testutil/netns.h"
#include "testutil/test_env.h"
#include "testutil/testutil.h"

using namespace nerio;
using namespace std::chrono_literals;
using doubles::kInternetSettings;
using engine::App;

namespace {

const std::string kUuid = "6a1f0b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";

// Stands for a server: accepts and hangs up, counting the connections.
class Server {
 public:
  Server(const std::string& host, int port = 0) : host_(host) {
    auto l = doubles::listenTcp(host, port);
    if (!l.ok()) return;
    fd_ = l.val;
    port_ = doubles::localPort(fd_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted;
        if (hold) {
          std::lock_guard<std::mutex> g(m_);
          held_.push_back(c);
        } else {
          close(c);
        }
      }
    });
  }
  ~Server() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : held_) close(c);
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  const std::string& host() const { return host_; }
  std::atomic<int> accepted{0};
  // Keep connections open without a word (a site that never answers).
  std::atomic<bool> hold{false};

 private:
  std::string host_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<int> held_;
};

// Moves a fake clock on whenever somebody sleeps on it, so the sequence's
// pauses take no real time.
class ClockPump {
 public:
  explicit ClockPump(base::FakeClock& c) : c_(c), t_([this] {
    while (!stop_)
      if (c_.awaitWaiters(1, 20ms)) c_.advance(1s);
  }) {}
  ~ClockPump() {
    stop_ = true;
    t_.join();
  }

 private:
  base::FakeClock& c_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

chans::Node node(const std::string& tag, const std::string& host, int64_t port, const std::string& security = "") {
  chans::Node n;
  n.Tag = tag;
  n.Host = host;
  n.Port = port;
  n.UUID = kUuid;
  n.Net = "raw";
  n.Security = security;
  if (!security.empty()) n.SNI = "example.com";
  return n;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

bool corePortOpen() { return !platform::dialTcp("127.0.0.1", engine::kSocksPort, 300ms); }

// The core's fixed ports are shared by everything on this machine that
// starts a core; a core of another test run must be gone first.
bool corePortsFree() {
  for (int p : {engine::kSocksPort, engine::kHttpPort, engine::kMetricsPort, engine::kMainProbePort})
    if (platform::probeListen("127.0.0.1", p)) return false;
  return true;
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::eventually(corePortsFree, 60s)) << "another core holds the ports";
    auto pg = doubles::PageServer::start();
    ASSERT_TRUE(pg.ok()) << pg.err.str();
    page = std::move(pg.val);
    setProbeURLs({page->url("/page"), page->url("/page")});
    engine::journalInit(dir.path());
  }
  void TearDown() override {
    dropApp();
    engine::journalClose();
    base::setSettings(base::defaultSettings());
  }
  void setProbeURLs(std::vector<std::string> urls) {
    base::Settings s = base::defaultSettings();
    s.probeURLs = std::move(urls);
    base::setSettings(s);
  }
  App& makeApp(std::vector<chans::Node> nodes, const std::string& settings = R"({"measureOrder":false})",
               base::Clock* clock = &base::realClock()) {
    dropApp();
    testutil::installFakeCore(dir.file("xray"));
    appEnv = std::make_unique<testutil::TestEnv>(clock);
    appEnv->setAdapterForbidden(!adapterAllowed);
    app = std::make_unique<App>(dir.path(), dir.file("xray"), false, *appEnv);
    base::MutexLock l(app->mu);
    app->stateLocked().Key = kUuid;
    app->stateLocked().Nodes = std::move(nodes);
    app->stateLocked().Settings = settings;
    return *app;
  }
  // Disconnects (stopping any core) and destroys the engine object.
  void dropApp() {
    if (!app) return;
    app->disconnect();
    app.reset();
  }
  // A fake clock moved on whenever somebody waits on it. It outlives the
  // engine object, whose watch loop and observer run on it until the
  // engine is dropped.
  base::FakeClock& pumpedClock() {
    if (!pump) pump = std::make_unique<ClockPump>(fakeClock);
    return fakeClock;
  }
  // The registry of the "reg" stand-in that an engine process runs.
  std::string regFile() const { return regDir.file("registry.json"); }
  std::optional<std::string> reg(const std::string& name) {
    return doubles::regFileValue(regFile(), kInternetSettings, name);
  }
  std::string journal() { return testutil::readAll(dir.file("journal.txt")); }
  int64_t selected() {
    base::MutexLock l(app->mu);
    return app->stateLocked().Selected;
  }

  testutil::TempDir dir, regDir;
  std::unique_ptr<doubles::PageServer> page;
  base::FakeClock fakeClock;
  std::unique_ptr<ClockPump> pump;
  // Whether the next engine may use adapter mode (as root with the driver).
  bool adapterAllowed = false;
  std::unique_ptr<testutil::TestEnv> appEnv;
  std::unique_ptr<App> app;
};

// ---- The real engine, the real core, real servers ----

base::HttpResponse post(int port, const std::string& path) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.body = "{}";
  req.headers = {"Content-Type: application/json"};
  req.timeout = 120s;
  auto r = base::httpDo(req);
  return r.ok() ? r.val : base::HttpResponse{};
}

std::string fetchVia(const std::string& proxy, const std::string& url) {
  base::HttpRequest req;
  req.url = url;
  req.proxy = proxy;
  req.timeout = 10s;
  auto r = base::httpDo(req);
  return r.ok() ? r.val.body : "ERROR: " + r.err.str();
}

TEST_F(ConnectTest, RealEngineConnectsThroughALiveServerAndDisconnects) {
  // The servers have loopback addresses of their own: the connected
  // server's address is routed direct, the probe site's is not.
  auto live1 = doubles::VlessServer::start({.host = "127.0.0.3", .uuid = kUuid});
  ASSERT_TRUE(live1.ok()) << live1.err.str();
  auto live2 = doubles::VlessServer::start({.host = "127.0.0.4", .uuid = kUuid});
  ASSERT_TRUE(live2.ok()) << live2.err.str();
  int deadPort = doubles::freePort("127.0.0.2");
  auto vless = [](const std::string& tag, const std::string& host, int port) {
    chans::Node n = node(tag, host, port);
    return n;
  };
  engine::State st;
  st.Key = kUuid;
  st.Nodes = {vless("Nerio-Dead", "127.0.0.2", deadPort), vless("Nerio-Live-1", "127.0.0.3", live1.val->port()),
              vless("Nerio-Live-2", "127.0.0.4", live2.val->port())};
  st.Selected = 0;
  st.SyncedAt = base::unixSeconds(std::chrono::system_clock::now());  // no sync replaces the list

  testutil::TempDir home;
  ASSERT_FALSE(platform::mkdirAll(home.path() + "/Nerio"));
  testutil::writeAll(home.path() + "/Nerio/state.json", base::dumpJson(engine::stateToJson(st), 2));
  testutil::installXrayCore(home.path() + "/Nerio/xray");
  testutil::writeAll(home.file("settings.json"),
                     base::dumpJson(base::Json{{"probeURLs", {page->url("/page"), page->url("/page")}}}));
  testutil::StubBin stubs;
  stubs.add("reg", "#!/bin/sh\nexec '" + doubles::regStandInPath() + "' \"$@\"\n");
  testutil::EngineProcess e(home.path(), stubs, {"--engine"},
                            {{"NERIO_SETTINGS", home.file("settings.json")},
                             {doubles::kRegFileEnv, regFile()},
                             {"NERIO_NO_TUN", "1"}});
  int port = e.waitPort();
  ASSERT_GT(port, 0) << testutil::readAll(home.file("engine.out"));

  base::Json s = base::parseJson(post(port, "/api/connect").body);
  ASSERT_EQ(s["connected"], true) << s.dump() << "\n" << e.journal();
  EXPECT_EQ(s["busy"], "");
  EXPECT_EQ(s["error"], "");
  std::string shown = s["node"];
  ASSERT_TRUE(shown == "Live-1" || shown == "Live-2") << shown;
  const auto& server = shown == "Live-1" ? *live1.val : *live2.val;

  EXPECT_EQ(reg("ProxyServer"), "127.0.0.1:10809");
  EXPECT_EQ(reg("ProxyOverride"), engine::kProxyBypass);
  EXPECT_EQ(reg("ProxyEnable"), "0x1");
  EXPECT_EQ(fetchVia("http://127.0.0.1:10809", page->url("/page")), doubles::kPageBody);
  EXPECT_TRUE(base::contains(server.accessLog(), "accepted tcp:127.0.0.1:" + std::to_string(page->port())))
      << "the page went through the server";
  base::Json saved = base::parseJson(testutil::readAll(home.path() + "/Nerio/state.json"));
  EXPECT_EQ(saved["selected"], shown == "Live-1" ? 1 : 2);
  EXPECT_EQ(saved["wantConnected"], true);
  std::string j = e.journal();
  EXPECT_TRUE(base::contains(j, "ПОДКЛЮЧЕНО: Nerio-" + shown + " tun=false")) << j;
  EXPECT_TRUE(base::contains(j, "отчёт: подключено {\"channel\":\"Nerio-" + shown + "\"}")) << j;
  // The dead server was measured, not tried: no core was started for it.
  EXPECT_FALSE(base::contains(j, "ядро запущено: Nerio-Dead")) << j;

  s = base::parseJson(post(port, "/api/disconnect").body);
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(reg("ProxyEnable"), "0x0");
  EXPECT_EQ(reg("ProxyServer"), "127.0.0.1:10809");
  EXPECT_FALSE(corePortOpen());
  EXPECT_TRUE(base::contains(e.journal(), "отключение (connected=true)"));
}

// However the engine ends, its core ends with it within a second: a core
// left behind would hold the ports, and the next start would fail.
TEST_F(ConnectTest, TheCoreEndsWithTheEngineHoweverItEnds) {
  auto live = doubles::VlessServer::start({.host = "127.0.0.3", .uuid = kUuid});
  ASSERT_TRUE(live.ok()) << live.err.str();
  for (int sig : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(strsignal(sig));
    engine::State st;
    st.Key = kUuid;
    st.Nodes = {live.val->node("Nerio-Live")};
    st.SyncedAt = base::unixSeconds(std::chrono::system_clock::now());
    testutil::TempDir home;
    ASSERT_FALSE(platform::mkdirAll(home.path() + "/Nerio"));
    testutil::writeAll(home.path() + "/Nerio/state.json", base::dumpJson(engine::stateToJson(st), 2));
    testutil::installXrayCore(home.path() + "/Nerio/xray");
    testutil::writeAll(home.file("settings.json"),
                       base::dumpJson(base::Json{{"probeURLs", {page->url("/page"), page->url("/page")}}}));
    testutil::StubBin stubs;
    stubs.add("reg", "#!/bin/sh\nexec '" + doubles::regStandInPath() + "' \"$@\"\n");
    testutil::EngineProcess e(home.path(), stubs, {"--engine"},
                              {{"NERIO_SETTINGS", home.file("settings.json")},
                               {doubles::kRegFileEnv, regFile()},
                               {"NERIO_NO_TUN", "1"}});
    int port = e.waitPort();
    ASSERT_GT(port, 0) << testutil::readAll(home.file("engine.out"));
    ASSERT_EQ(base::parseJson(post(port, "/api/connect").body)["connected"], true) << e.journal();
    std::vector<int> cores = testutil::coreProcessIds(home.path() + "/Nerio");
    ASSERT_EQ(cores.size(), 1u);

    ::kill(static_cast<pid_t>(e.proc().pid()), sig);
    ASSERT_TRUE(e.proc().waitFor(10s));
    auto died = std::chrono::steady_clock::now();
    EXPECT_TRUE(testutil::eventually([&] { return !testutil::processRunning(cores[0]); }, 1s))
        << "the core outlived the engine";
    EXPECT_LT(std::chrono::steady_clock::now() - died, 1s);
    testutil::endCores(home.path() + "/Nerio");
    ASSERT_TRUE(testutil::eventually([] { return !corePortOpen(); }, 5s));
  }
}

TEST_F(ConnectTest, StaleProxyIsSwitchedOffAtStartAndTheUsersIsLeftAlone) {
  struct Case {
    const char* server;
    const char* enableAfter;
  };
  for (const Case& c : {Case{"127.0.0.1:10809", "0x0"}, Case{"10.0.0.1:3128", "0x1"}}) {
    std::remove(regFile().c_str());
    ASSERT_TRUE(doubles::regFileSetText(regFile(), kInternetSettings, "ProxyServer", c.server));
    ASSERT_TRUE(doubles::regFileSetNumber(regFile(), kInternetSettings, "ProxyEnable", 1));
    testutil::TempDir home;
    testutil::StubBin stubs;
    stubs.add("reg", "#!/bin/sh\nexec '" + doubles::regStandInPath() + "' \"$@\"\n");
    testutil::EngineProcess e(home.path(), stubs, {"--engine"}, {{doubles::kRegFileEnv, regFile()}});
    ASSERT_GT(e.waitPort(), 0);
    EXPECT_EQ(reg("ProxyEnable"), c.enableAfter) << c.server;
    EXPECT_EQ(reg("ProxyServer"), c.server);
  }
}

// ---- The sequence in process, with the stand-in core ----

TEST_F(ConnectTest, DisconnectWhileProbingEndsQuietly) {
  // Adapter mode where possible: a cancelled pass must not read as a
  // failed adapter.
  adapterAllowed = true;
  Server silentSite("127.0.0.1");
  silentSite.hold = true;
  setProbeURLs({"http://127.0.0.1:" + std::to_string(silentSite.port()) + "/",
                "http://127.0.0.1:" + std::to_string(silentSite.port()) + "/"});
  Server srv("127.0.0.2");
  App& a = makeApp({node("Nerio-Slow", srv.host(), srv.port())});
  auto done = std::async(std::launch::async, [&a] { return a.connect(); });

  // The core runs and the probe hangs on the silent site.
  ASSERT_TRUE(testutil::eventually([&] { return silentSite.accepted.load() > 0; }, 10s)) << journal();
  EXPECT_EQ(a.status().busy, "Подключаемся… (Slow)");
  a.disconnect();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  base::Error err = done.get();
  EXPECT_FALSE(err) << err.str();
  EXPECT_FALSE(a.status().connected());
  EXPECT_FALSE(a.coreProcess());
  EXPECT_FALSE(corePortOpen());
  std::string j = journal();
  EXPECT_FALSE(base::contains(j, "не удалось подключиться")) << j;
  EXPECT_FALSE(base::contains(j, "ПОДКЛЮЧЕНО")) << j;
  EXPECT_FALSE(base::contains(j, "весь компьютер")) << j;
  EXPECT_EQ(count(j, "ядро запущено"), 1) << "no further pass after the disconnect\n" << j;
  // The disconnect stopped the core; it did not die by itself.
  EXPECT_TRUE(testutil::eventually([&] { return base::contains(journal(), "завершилось (signal: killed), наше: false"); }))
      << journal();
}

TEST_F(ConnectTest, ServerFoundOnAnAlternativePortIsStoredWithTheSelection) {
  int own = doubles::freePort("127.0.0.2");
  Server alt("127.0.0.2");
  base::FakeClock& clock = pumpedClock();
  // Its own port first in the list: passed over, not tried twice.
  App& a = makeApp({node("Nerio-Plain", "127.0.0.3", doubles::freePort("127.0.0.3")),
                    node("Nerio-Alt", "127.0.0.2", own, "tls")},
                   base::format(R"({"measureOrder":false,"altPorts":[%d,%d]})", own, alt.port()), &clock);
  {
    base::MutexLock l(a.mu);
    a.stateLocked().Selected = 1;
  }
  base::Error err = a.connect();
  ASSERT_FALSE(err) << err.str() << "\n" << journal();
  EXPECT_EQ(selected(), 1);
  {
    base::MutexLock l(a.mu);
    EXPECT_EQ(a.stateLocked().Nodes[1].Port, alt.port());
  }
  EXPECT_TRUE(a.status().connected());
  base::Json saved = base::parseJson(testutil::readAll(dir.file("state.json")));
  EXPECT_EQ(saved["selected"], 1);
  EXPECT_EQ(saved["nodes"][1]["port"], alt.port());
  std::string j = journal();
  EXPECT_TRUE(base::contains(j, base::format(R"(отчёт: канал ожил на запасном порту {"channel":"Nerio-Alt","port":%d})",
                                             alt.port())))
      << j;
  // Alt on its own port, Plain, then Alt on the working one.
  EXPECT_EQ(count(j, "ядро запущено"), 3) << j;
  EXPECT_EQ(appEnv->systemProxy().enabled, true);
}

TEST_F(ConnectTest, AlternativePortRules) {
  // Five servers that answer nowhere on their own port. One alternative
  // port; it answers on the first (no security, so never tried there) and
  // on the last (beyond the three per pass).
  std::vector<std::string> hosts = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"};
  int p = 0;
  std::unique_ptr<Server> first, last;
  for (int tries = 0; tries < 20 && !(first && first->ok() && last && last->ok()); ++tries) {
    p = doubles::freePort(hosts[0]);
    first = std::make_unique<Server>(hosts[0], p);
    last = std::make_unique<Server>(hosts[4], p);
  }
  ASSERT_TRUE(first->ok() && last->ok());
  int dead = doubles::freePort(hosts[1]);
  std::vector<chans::Node> ns;
  for (size_t i = 0; i < hosts.size(); ++i)
    ns.push_back(node("Nerio-N" + std::to_string(i), hosts[i], dead, i == 0 ? "" : "reality"));
  base::FakeClock& clock = pumpedClock();
  App& a = makeApp(ns, base::format(R"({"measureOrder":false,"altPorts":[%d]})", p), &clock);
  base::Error err = a.connect();
  EXPECT_EQ(err.str(), "канал Nerio-N3 подключился, но трафик не идёт");
  EXPECT_EQ(first->accepted.load(), 0) << "a server without security was tried on an alternative port";
  EXPECT_EQ(last->accepted.load(), 0) << "a fourth server was tried on alternative ports";
  // Two passes (no adapter mode): five servers, three alternatives each.
  EXPECT_EQ(count(journal(), "ядро запущено"), 16) << journal();
  EXPECT_TRUE(base::contains(journal(), "отчёт: не удалось подключиться {\"error\":\"канал Nerio-N3")) << journal();
  EXPECT_FALSE(corePortOpen());
}

TEST_F(ConnectTest, CoreStartsPerConnectOfOneDeadServer) {
  struct Case {
    const char* name;
    std::string security;
    std::string altPorts;  // the "altPorts" member, or "" for the defaults
    int starts;
  };
  int own = doubles::freePort("127.0.0.2");
  const Case cases[] = {
      {"default alternatives: five per pass", "tls", "", 2 * 6},
      {"no alternatives", "tls", R"(,"altPorts":[])", 2 * 1},
      {"the only alternative is its own port", "tls", base::format(R"(,"altPorts":[%d])", own), 2 * 1},
      {"no security: never on alternatives", "", "", 2 * 1},
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    ClockPump pump(clock);
    App& a = makeApp({node("Nerio-Dead", "127.0.0.2", own, c.security)},
                     R"({"measureOrder":false)" + c.altPorts + "}", &clock);
    int before = count(journal(), "ядро запущено");
    EXPECT_TRUE(a.connect()) << c.name;
    EXPECT_EQ(count(journal(), "ядро запущено") - before, c.starts) << c.name;
    dropApp();
  }
}

TEST_F(ConnectTest, AdapterModeFailsOverToSystemProxyModeAndThenTriesOnceMore) {
  adapterAllowed = true;
  if (!engine::canTun(engine::realEnv(), dir.file("xray"))) GTEST_SKIP() << "adapter mode needs administrator rights and /dev/net/tun";
  int own = doubles::freePort("127.0.0.2");
  base::FakeClock& clock = pumpedClock();
  App& a = makeApp({node("Nerio-Dead", "127.0.0.2", own, "tls")},
                   base::format(R"({"measureOrder":false,"altPorts":[%d,%d]})", own + 1, own + 2), &clock);
  base::Error err = a.connect();
  EXPECT_EQ(err.str(), "канал Nerio-Dead подключился, но трафик не идёт");
  std::string j = journal();
  EXPECT_EQ(count(j, "ядро запущено: Nerio-Dead (tun=true"), 3) << j;
  EXPECT_EQ(count(j, "ядро запущено: Nerio-Dead (tun=false"), 6) << j;
  EXPECT_EQ(count(j, "отчёт: режим «весь компьютер» не включился"), 1) << j;
  EXPECT_EQ(count(j, "отчёт: не удалось подключиться"), 1) << j;
  EXPECT_LT(j.find("не включился"), j.find("tun=false")) << "the report comes before the second pass";
}

TEST_F(ConnectTest, AdapterModeOnlyWhenAllowed) {
  struct Case {
    const char* name;
    bool tunOff;
    bool forbiddenHere;  // as "NERIO_NO_TUN" forbids it
    bool wantTun;
  };
  bool possible = engine::canTun(engine::realEnv(), dir.file("xray"));
  const Case cases[] = {
      {"allowed", false, false, possible},
      {"forbidden by the service", true, false, false},
      {"forbidden by NERIO_NO_TUN", false, true, false},
  };
  for (const auto& c : cases) {
    adapterAllowed = !c.forbiddenHere;
    Server srv("127.0.0.2");
    App& a = makeApp({node("Nerio-T", srv.host(), srv.port(), "tls")});
    {
      base::MutexLock l(a.mu);
      a.stateLocked().TunOff = c.tunOff;
    }
    base::Error err = a.connect();
    ASSERT_FALSE(err) << c.name << ": " << err.str();
    engine::Status st = a.status();
    EXPECT_EQ(st.throughAdapter(), c.wantTun) << c.name;
    EXPECT_EQ(st.note, c.wantTun ? "Весь компьютер через Nerio" : "") << c.name;
    EXPECT_TRUE(st.watched) << "the watch loop's queue and stop signal exist";
    EXPECT_TRUE(base::contains(journal(), base::format("ПОДКЛЮЧЕНО: Nerio-T tun=%v", c.wantTun))) << c.name;
    // Adapter mode leaves the system proxy untouched, also on disconnect.
    EXPECT_EQ(appEnv->systemProxy().enabled, c.wantTun ? std::nullopt : std::optional<bool>(true)) << c.name;
    a.disconnect();
    EXPECT_FALSE(a.status().watched) << "the watch loop is told to end";
    EXPECT_EQ(appEnv->systemProxy().enabled, c.wantTun ? std::nullopt : std::optional<bool>(false)) << c.name;
    dropApp();
  }
}

TEST_F(ConnectTest, OrderFromTheMemories) {
  Server a0("127.0.0.2"), a1("127.0.0.3"), a2("127.0.0.4");
  std::string fp = engine::netFingerprint(engine::realEnv());
  int64_t now = base::unixSeconds(std::chrono::system_clock::now());
  struct Case {
    const char* name;
    int64_t selected;
    std::function<void(engine::State&)> memory;
    int64_t want;
  };
  const Case cases[] = {
      {"the server used last", 1, [](engine::State&) {}, 1},
      {"a reserve server used last goes after the others", 2, [](engine::State&) {}, 0},
      {"the fastest here", 0, [&](engine::State& s) { s.Observed[fp + "|Nerio-B"] = {900000, now}; }, 1},
      {"the reserve server that last worked here", 0,
       [&](engine::State& s) { s.GoodHere[fp] = {"Nerio-R", now}; }, 2},
  };
  for (const auto& c : cases) {
    App& a = makeApp({node("Nerio-A", a0.host(), a0.port()), node("Nerio-B", a1.host(), a1.port()),
                      node("Nerio-R", a2.host(), a2.port())});
    {
      base::MutexLock l(a.mu);
      a.stateLocked().Reserve = {"R"};
      a.stateLocked().Selected = c.selected;
      c.memory(a.stateLocked());
    }
    base::Error err = a.connect();
    ASSERT_FALSE(err) << c.name << ": " << err.str();
    EXPECT_EQ(selected(), c.want) << c.name;
    std::string tag = c.want == 0 ? "Nerio-A" : c.want == 1 ? "Nerio-B" : "Nerio-R";
    // The server that worked is remembered for this network, in the
    // background.
    EXPECT_TRUE(testutil::eventually([&] {
      base::MutexLock l(a.mu);
      return a.stateLocked().GoodHere[fp].Tag == tag;
    })) << c.name;
    dropApp();
  }
}

TEST_F(ConnectTest, TryOrderEdges) {
  Server s0("127.0.0.2"), s1("127.0.0.3");
  App& a = makeApp({node("Nerio-A", s0.host(), s0.port()), node("Nerio-B", s1.host(), s1.port())});
  const uint64_t gen = a.status().generation;
  // The server whose core runs is named by its tag.
  auto tagOf = [](const base::Result<std::string>& r) { return r.err ? "error: " + r.err.str() : r.val; };
  // Round the list from the start index.
  EXPECT_EQ(tagOf(a.tryNodes(3, -1, gen)), "Nerio-B");
  EXPECT_EQ(tagOf(a.tryNodes(-2, -1, gen)), "Nerio-A");
  // The skip index is left out only when there is another server.
  EXPECT_EQ(tagOf(a.tryNodes(0, 0, gen)), "Nerio-B");
  // A server in its bad period comes last, but is not left out.
  a.markBad("Nerio-A");
  EXPECT_EQ(tagOf(a.tryOrder({0, 1}, -1, gen)), "Nerio-B");
  EXPECT_EQ(tagOf(a.tryOrder({0}, -1, gen)), "Nerio-A");
  // Indices outside the list are dropped.
  base::Result<std::string> r = a.tryOrder({7, -1}, -1, gen);
  EXPECT_EQ(r.val, "");
  EXPECT_EQ(r.err.str(), "ни один канал не подошёл");
  // An older generation starts nothing.
  r = a.tryOrder({0, 1}, -1, gen + 1);
  EXPECT_TRUE(r.err == engine::errCanceled);
  EXPECT_EQ(r.val, "");
  EXPECT_EQ(r.err.str(), "отменено");

  // A server without a tag is not tried: it could not be found again after
  // the search.
  {
    base::MutexLock l(a.mu);
    a.stateLocked().Nodes[1].Tag.clear();
  }
  r = a.tryOrder({1}, -1, gen);
  EXPECT_EQ(r.val, "");
  EXPECT_EQ(r.err.str(), "ни один канал не подошёл");
  EXPECT_EQ(tagOf(a.tryOrder({1, 0}, -1, gen)), "Nerio-A");

  {
    base::MutexLock l(a.mu);
    a.stateLocked().Nodes.resize(1);
  }
  EXPECT_EQ(tagOf(a.tryNodes(0, 0, gen)), "Nerio-A");

  {
    base::MutexLock l(a.mu);
    a.stateLocked().Nodes.clear();
  }
  r = a.tryNodes(0, -1, gen);
  EXPECT_EQ(r.val, "");
  EXPECT_EQ(r.err.str(), "нет ни одного канала — обновите серверы в меню");
}

TEST_F(ConnectTest, NoServersAtAll) {
  base::FakeClock& clock = pumpedClock();
  App& a = makeApp({}, "", &clock);
  {
    base::MutexLock l(a.mu);
    a.stateLocked().Key.clear();
  }
  base::Error err = a.connect();
  EXPECT_EQ(err.str(), "нет ни одного канала — обновите серверы в меню");
  EXPECT_TRUE(base::contains(journal(),
                             "отчёт: не удалось подключиться {\"error\":\"нет ни одного канала — обновите серверы в меню\"}"));
}

TEST_F(ConnectTest, ToProxyModeRestartsTheCoreAndPointsTheProxyAtIt) {
  Server srv("127.0.0.2");
  chans::Node n = node("Nerio-P", srv.host(), srv.port());
  App& a = makeApp({n});
  (void)a.connectedForTesting(std::make_shared<engine::WatchQueue>());
  a.throughAdapterForTesting(true);
  {
    base::MutexLock run(a.runMu);
    ASSERT_FALSE(a.toProxyMode(n));
  }
  engine::Status st = a.status();
  EXPECT_FALSE(st.useTun);
  EXPECT_EQ(st.phase, engine::Phase::Proxy) << "still connected, through the system proxy";
  EXPECT_EQ(st.note, "Работаем через системный прокси");
  EXPECT_EQ(appEnv->systemProxy().server, "127.0.0.1:10809");
  EXPECT_EQ(appEnv->systemProxy().enabled, true);
  EXPECT_TRUE(corePortOpen());
}

}  // namespace

int main(int argc, char** argv) {
  // Whole-computer mode adds routes: they go to a network of this test's
  // own, never to the computer's (as a user without rights nothing changes).
  testutil::enterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
