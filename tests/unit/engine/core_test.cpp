// The engine's core process against the real core (and a real VLESS server
// on loopback) and against the stand-in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/http.h"
#include "base/strings.h"
#include "doubles/core/fakecore.h"
#include "doubles/core/page_server.h"
#include "doubles/xray/xray_server.h"
#include "engine/app.h"
#include "engine/core.h"
#include "engine/core_runner.h"
#include "engine/journal.h"
#include "platform/process.h"
#include "testutil/channel.h"
#include "testutil/cores.h"
#include "testutil/testutil.h"

using namespace nerio;
using engine::App;

namespace {

const std::string kUuid = "3f8a7c2e-1b4d-4e6f-9a0b-c1d2e3f40516";

chans::Node wsNode(const doubles::VlessServer& s) { return s.node("Nerio-WS-1"); }

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A core another test left behind would answer for the one started here.
    ASSERT_TRUE(testutil::eventually(testutil::corePortsFree, std::chrono::seconds(60))) << "another core holds the ports";
    engine::journalInit(dir.path());
  }
  void TearDown() override {
    if (app) {
      base::MutexLock run(app->runMu);
      app->stopXray();
    }
    engine::journalClose();
  }
  App& makeApp() {
    app = std::make_unique<App>(dir.path(), dir.file("xray"), false);
    return *app;
  }
  std::string journal() { return testutil::readAll(dir.file("journal.txt")); }
  // The real core up through a VLESS server of its own, with the engine
  // taken for connected: the watch loop's requests land in `kick`.
  void startConnected() {
    auto s = doubles::VlessServer::start({.uuid = kUuid});
    ASSERT_TRUE(s.ok()) << s.err.str();
    vless = std::move(s.val);
    testutil::installXrayCore(dir.file("xray"));
    App& a = makeApp();
    {
      base::MutexLock run(a.runMu);
      ASSERT_FALSE(a.startXray(wsNode(*vless)));
    }
    (void)a.connectedForTesting(kick);  // its generation is not asked for
  }

  testutil::TempDir dir;
  std::unique_ptr<doubles::VlessServer> vless;
  std::unique_ptr<App> app;
  std::shared_ptr<base::Mailbox<engine::KickReq>> kick = std::make_shared<base::Mailbox<engine::KickReq>>();
};


// A server nothing listens for, which a core that starts never reaches.
chans::Node unreachableNode(const std::string& tag, const std::string& uuid) {
  chans::Node n;
  n.Tag = tag;
  n.Host = "127.0.0.9";
  n.Port = 1;
  n.UUID = uuid;
  n.Net = "ws";
  return n;
}

std::string fetchVia(const std::string& proxy, const std::string& url) {
  base::HttpRequest req;
  req.url = url;
  req.proxy = proxy;
  req.timeout = std::chrono::seconds(10);
  auto r = base::httpDo(req);
  return r.ok() ? r.val.body : "ERROR: " + r.err.str();
}

// A listener on 127.0.0.1:port that stays open for the object's life.
struct Taken {
  int fd;
  explicit Taken(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Taken() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

TEST_F(CoreTest, RealCoreCarriesAPageThroughBothInbounds) {
  auto server = doubles::VlessServer::start({.uuid = kUuid});
  ASSERT_TRUE(server.ok()) << server.err.str();
  auto page = doubles::PageServer::start();
  ASSERT_TRUE(page.ok());
  testutil::installXrayCore(dir.file("xray"));
  App& a = makeApp();
  {
    base::MutexLock run(a.runMu);
    base::Error e = a.startXray(wsNode(*server.val));
    ASSERT_FALSE(e) << e.str() << "\n" << testutil::readAll(dir.file("core0.out"));
  }
  std::string url = page.val->url("/page");
  EXPECT_EQ(fetchVia("socks5h://127.0.0.1:10808", url), doubles::kPageBody);
  EXPECT_EQ(fetchVia("http://127.0.0.1:10809", url), doubles::kPageBody);
  EXPECT_TRUE(base::contains(server.val->accessLog(), "accepted")) << "the page went through the server";
  EXPECT_TRUE(base::contains(journal(), "ядро запущено: Nerio-WS-1 (tun=false, порт +0)"));
  // The core ran with the data folder as its working folder and the asset
  // folder named last in its environment.
  EXPECT_TRUE(testutil::exists(dir.file("config.json")));
}

TEST_F(CoreTest, RealCoreOnATakenPortNamesASecondCopy) {
  auto server = doubles::VlessServer::start({.uuid = kUuid});
  ASSERT_TRUE(server.ok()) << server.err.str();
  Taken busy(10809);
  ASSERT_GE(busy.fd, 0);
  testutil::installXrayCore(dir.file("xray"));
  App& a = makeApp();
  base::MutexLock run(a.runMu);
  base::Error e = a.startXray(wsNode(*server.val));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.str(), "порт занят: возможно, уже запущена вторая копия Nerio");
  EXPECT_TRUE(base::contains(journal(), "ядро не открыло порт: порт занят: возможно, уже запущена вторая копия Nerio"));
}

TEST_F(CoreTest, ACoreKilledFromOutsideWhileConnectedIsACrash) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  App& a = *app;
  std::shared_ptr<platform::Process> core = a.coreProcess();
  core->kill();
  ASSERT_TRUE(testutil::eventually([&] { return base::contains(journal(), "отчёт: ядро завершилось само"); }));
  std::string j = journal();
  EXPECT_TRUE(base::contains(j, "ядро Nerio-WS-1 завершилось (signal: killed), наше: true"));
  EXPECT_TRUE(base::contains(j, "ЯДРО ЗАВЕРШИЛОСЬ САМО: signal: killed | "));
  EXPECT_TRUE(base::contains(j, R"(отчёт: ядро завершилось само {"channel":"Nerio-WS-1","core_log":)"));
  // The request follows the report's journal line.
  std::optional<engine::KickReq> req;
  ASSERT_TRUE(testutil::eventually([&] { return (req = kick->tryTake()).has_value(); }));
  EXPECT_EQ(req->kind, engine::WatchRequest::Restart);
  EXPECT_EQ(req->event, "ядро умерло — перезапускаю");
  EXPECT_FALSE(req->markBad);
  EXPECT_FALSE(a.coreProcess());
}

// A probe can notice a dead core before its exit watcher does, and the
// watch loop then restarts it: the death is still a crash, reported once,
// and the core that took its place is not restarted again.
TEST_F(CoreTest, ACoreThatDiedBeforeTheRestartThatReplacedItIsStillACrash) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  App& a = *app;
  std::shared_ptr<platform::Process> first, second;
  {
    // The core runner held throughout, as by the watch loop's restart.
    base::MutexLock run(a.runMu);
    first = a.coreProcess();
    first->kill();
    ASSERT_TRUE(first->waitFor(std::chrono::seconds(10)));
    ASSERT_FALSE(a.startXray(wsNode(*vless)));
    second = a.coreProcess();
  }
  ASSERT_TRUE(testutil::eventually([&] { return base::contains(journal(), "отчёт: ядро завершилось само"); }));
  std::string j = journal();
  EXPECT_TRUE(base::contains(j, "ядро Nerio-WS-1 завершилось (signal: killed), наше: true")) << j;
  EXPECT_EQ(j.find("отчёт: ядро завершилось само"), j.rfind("отчёт: ядро завершилось само")) << "reported once\n" << j;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(kick->tryTake().has_value()) << "the replacement runs already";
  EXPECT_EQ(a.coreProcess(), second);
  EXPECT_FALSE(second->exited());
}

// The runner's own account of exits, as the engine's exit handler and a
// trial core's journal read it: a core that ended before the stop that
// came to it is told apart once and then forgotten; a stopped core's exit
// is a planned one.
TEST_F(CoreTest, ARunnerTellsAnEndBeforeItsStopOnce) {
  auto page = doubles::PageServer::start("127.0.0.3");
  ASSERT_TRUE(page.ok());
  testutil::installFakeCore(dir.file("xray"));
  struct Seen {
    const platform::Process* p;
    engine::CoreRunner::Exit exit;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  // Held by the test through a start, as the engine holds its core runner
  // lock: the handler asks only once the start is over.
  std::mutex starting;
  std::unique_ptr<engine::CoreRunner> runner;
  runner = std::make_unique<engine::CoreRunner>(
      engine::CorePlace{dir.path(), dir.file("xray"), 0},
      [&](const std::shared_ptr<platform::Process>& p, const std::string&, const base::Error&) {
        { std::lock_guard<std::mutex> wait(starting); }
        engine::CoreRunner::Exit e = runner->claimExit(p.get());
        std::lock_guard<std::mutex> l(mu);
        seen.push_back({p.get(), e});
      });
  engine::CoreDocument doc;
  doc.node.Tag = "Nerio-F";
  doc.node.Host = page.val->host();
  doc.node.Port = page.val->port();
  doc.node.UUID = kUuid;
  doc.node.Net = "ws";
  auto seenFor = [&](const platform::Process* p) -> std::optional<engine::CoreRunner::Exit> {
    std::lock_guard<std::mutex> l(mu);
    for (const Seen& s : seen)
      if (s.p == p) return s.exit;
    return std::nullopt;
  };

  ASSERT_FALSE(runner->launch(doc).err);
  std::shared_ptr<platform::Process> first = runner->process();
  ASSERT_TRUE(first);
  std::shared_ptr<platform::Process> second;
  {
    // Before its watcher claims the exit, a start replaces the dead core.
    std::lock_guard<std::mutex> start(starting);
    first->kill();
    ASSERT_TRUE(first->waitFor(std::chrono::seconds(10)));
    ASSERT_FALSE(runner->launch(doc).err);
    second = runner->process();
  }
  ASSERT_TRUE(testutil::eventually([&] { return seenFor(first.get()).has_value(); }));
  EXPECT_FALSE(seenFor(first.get())->current);
  EXPECT_TRUE(seenFor(first.get())->endedFirst);
  EXPECT_FALSE(runner->claimExit(first.get()).endedFirst) << "told once, then forgotten";

  runner->stop();
  EXPECT_FALSE(runner->process());
  ASSERT_TRUE(testutil::eventually([&] { return seenFor(second.get()).has_value(); }));
  EXPECT_FALSE(seenFor(second.get())->current) << "a stopped core is no longer the running one";
  EXPECT_FALSE(seenFor(second.get())->endedFirst);
  runner.reset();
}

TEST_F(CoreTest, WhyAStartFailed) {
  chans::Node n = unreachableNode("Nerio-X", kUuid);
  struct Case {
    std::string env;
    std::string want;
  } cases[] = {
      {"FAKECORE_SILENT_EXIT=1", "ядро не запустилось и ничего не сказало"},
      {"FAKECORE_EXIT='" + std::string(300, 'z') + "'", "ядро не запустилось: " + std::string(200, 'z') + "…"},
      {"FAKECORE_EXIT='open geosite.dat: no such file'", "рядом с ядром нет файлов geoip.dat и geosite.dat — переустановите приложение"},
      // Xray on an id longer than a UUID: the server's id is never repeated.
      {"FAKECORE_EXIT='infra/conf: invalid UUID: " + kUuid + "x'", "ядро не запустилось: infra/conf: invalid UUID: ***x"},
  };
  for (const auto& c : cases) {
    testutil::installFakeCore(dir.file("xray"), c.env);
    App& a = makeApp();
    base::MutexLock run(a.runMu);
    base::Error e = a.startXray(n);
    ASSERT_TRUE(e) << c.env;
    EXPECT_EQ(e.str(), c.want) << c.env;
  }
}

TEST_F(CoreTest, AServerIdTheRealCoreRefusesIsNotRepeated) {
  // Neither a UUID nor short enough (at most 30 bytes) for the core to make
  // one from it: the real core refuses it and names it in its output. The
  // access key stands beside it, as a sign-in leaves it.
  const std::string id = "Not-A-Uuid-But-A-Secret-Id-4242";
  chans::Node n = unreachableNode("Nerio-Short", id);
  testutil::installXrayCore(dir.file("xray"));
  App& a = makeApp();
  {
    base::MutexLock l(a.mu);
    a.stateLocked().Key = kUuid;
    a.stateLocked().Nodes = {n};
  }
  base::MutexLock run(a.runMu);
  base::Error e = a.startXray(n);
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::contains(testutil::readAll(dir.file("core0.out")), "invalid UUID: " + id))
      << "the core no longer names the id it refuses";
  EXPECT_TRUE(base::endsWith(e.str(), "invalid UUID: ***")) << e.str();
  EXPECT_FALSE(base::contains(journal(), id)) << journal();
  EXPECT_TRUE(base::contains(journal(), "ядро не открыло порт: " + e.str())) << journal();
}

TEST_F(CoreTest, ACoreThatNeverOpensItsPortIsLeftForTheNextStartOrStop) {
  testutil::installFakeCore(dir.file("xray"), "FAKECORE_NO_PORT=1");
  App& a = makeApp();
  chans::Node n;
  n.Tag = "Nerio-Y";
  n.Host = "127.0.0.9";
  n.Port = 1;
  n.UUID = kUuid;
  base::MutexLock run(a.runMu);
  auto t0 = std::chrono::steady_clock::now();
  base::Error e = a.startXray(n);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(e);
  // 40 attempts, 100 ms apart.
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  EXPECT_TRUE(base::contains(journal(), "ядро не открыло порт: " + e.str()));
  std::shared_ptr<platform::Process> p = a.coreProcess();
  ASSERT_TRUE(p) << "still running";
  EXPECT_FALSE(p->exited());
  a.stopXray();
  EXPECT_TRUE(p->exited());
  EXPECT_FALSE(a.coreProcess());
}

TEST_F(CoreTest, ARestartIsNoCrash) {
  auto page = doubles::PageServer::start("127.0.0.3");
  ASSERT_TRUE(page.ok());
  testutil::installFakeCore(dir.file("xray"));
  App& a = makeApp();
  auto kick = std::make_shared<base::Mailbox<engine::KickReq>>();
  chans::Node n;
  n.Tag = "Nerio-F";
  n.Host = page.val->host();
  n.Port = page.val->port();
  n.UUID = kUuid;
  n.Net = "ws";
  {
    (void)a.connectedForTesting(kick);  // its generation is not asked for
    base::MutexLock run(a.runMu);
    ASSERT_FALSE(a.startXray(n));
    ASSERT_FALSE(a.startXray(n));
    a.stopXray();
  }
  ASSERT_TRUE(testutil::eventually(
      [&] { return base::split(journal(), "наше: false").size() == 3; }))
      << journal();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(base::contains(journal(), "САМО"));
  EXPECT_FALSE(base::contains(journal(), "отчёт:"));
  EXPECT_FALSE(kick->ready());
  // The output file and the log are the owner's only.
  struct stat st{};
  ASSERT_EQ(stat(dir.file("core0.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.file("config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A settings value the check lets through and the real core refuses: a
// data-file entry whose attribute leaves nothing of its list, alone in its
// rule ("this rule has no effective fields"). The start goes on with the
// default tuning, says so once, and keeps to it while the settings stay.
TEST_F(CoreTest, SettingsTheCoreRefusesGiveWayToTheDefaults) {
  auto server = doubles::VlessServer::start({.uuid = kUuid});
  ASSERT_TRUE(server.ok()) << server.err.str();
  auto page = doubles::PageServer::start();
  ASSERT_TRUE(page.ok());
  testutil::installXrayCore(dir.file("xray"), true);
  App& a = makeApp();
  chans::Node n = wsNode(*server.val);
  const std::string refused = R"({"directServices": ["geosite:category-ru@nothing"], "bufferSizeKB": 64})";
  auto starts = [&] { return base::split(journal(), "ядро запущено: ").size() - 1; };
  {
    {
      base::MutexLock l(a.mu);
      a.stateLocked().Settings = refused;
      a.stateLocked().Nodes = {n};
    }
    base::MutexLock run(a.runMu);
    base::Error e = a.startXray(n);
    ASSERT_FALSE(e) << e.str() << "\n" << journal();
  }
  EXPECT_EQ(fetchVia("socks5h://127.0.0.1:10808", page.val->url("/page")), doubles::kPageBody);
  std::string j = journal();
  EXPECT_EQ(starts(), 2u) << j;
  EXPECT_TRUE(base::contains(j, "ядро не открыло порт: правило маршрутизации получилось пустым")) << j;
  EXPECT_TRUE(base::contains(j, "отчёт: ядро отвергло настройки сервиса — запущено с настройками по умолчанию "
                                R"({"channel":"Nerio-WS-1","error":")"))
      << j;
  EXPECT_TRUE(base::contains(j, R"(this rule has no effective fields"})")) << j;
  base::Json doc = base::Json::parse(testutil::readAll(dir.file("config.json")));
  EXPECT_EQ(doc["policy"]["levels"]["0"]["bufferSize"], 32) << "the default tuning";
  EXPECT_FALSE(base::contains(doc.dump(), "@nothing"));

  // The same settings again: straight to the defaults, no second report.
  {
    base::MutexLock run(a.runMu);
    ASSERT_FALSE(a.startXray(n));
  }
  j = journal();
  EXPECT_EQ(starts(), 3u) << j;
  EXPECT_TRUE(base::contains(j, "ядро: настройки сервиса оно уже отвергло — запуск с настройками по умолчанию")) << j;
  EXPECT_EQ(base::split(j, "отчёт: ядро отвергло").size(), 2u) << j;

  // New settings are the service's again.
  {
    {
      base::MutexLock l(a.mu);
      a.stateLocked().Settings = R"({"bufferSizeKB": 64})";
    }
    base::MutexLock run(a.runMu);
    ASSERT_FALSE(a.startXray(n));
  }
  EXPECT_EQ(starts(), 4u) << journal();
  doc = base::Json::parse(testutil::readAll(dir.file("config.json")));
  EXPECT_EQ(doc["policy"]["levels"]["0"]["bufferSize"], 64);
}

// The fragment lengths the check drops although the core takes them: the
// core starts, and dies at the first packet it cuts. Checked, the same
// settings carry the page.
TEST_F(CoreTest, AFragmentLengthBelowOneKillsTheCoreAtItsFirstCut) {
  auto server = doubles::VlessServer::start({.uuid = kUuid});
  ASSERT_TRUE(server.ok()) << server.err.str();
  auto page = doubles::PageServer::start();
  ASSERT_TRUE(page.ok());
  testutil::installXrayCore(dir.file("xray"));
  App& a = makeApp();
  chans::Node n = wsNode(*server.val);
  for (const char* length : {"-5", "3000000000"}) {
    SCOPED_TRACE(length);
    std::shared_ptr<platform::Process> core;
    {
      {
        base::MutexLock l(a.mu);
        a.stateLocked().Settings = std::string(R"({"fragmentPackets": "1-3", "fragmentLength": ")") + length + "\"}";
        a.stateLocked().Nodes = {n};
      }
      base::MutexLock run(a.runMu);
      ASSERT_FALSE(a.launchCore(n, engine::Tuning::Unchecked).err);
      core = a.coreProcess();
    }
    EXPECT_NE(fetchVia("socks5h://127.0.0.1:10808", page.val->url("/page")), doubles::kPageBody);
    ASSERT_TRUE(core->waitFor(std::chrono::seconds(10))) << "the core lives on";
    EXPECT_TRUE(base::contains(testutil::readAll(dir.file("core0.out")), "panic: runtime error: slice bounds"));
    {
      base::MutexLock run(a.runMu);
      ASSERT_FALSE(a.startXray(n));
    }
    EXPECT_EQ(fetchVia("socks5h://127.0.0.1:10808", page.val->url("/page")), doubles::kPageBody);
  }
}

// A start that fails for a taken port, or for what the default tuning
// shares (a server id the core refuses), is not a refusal of the service's
// tuning: no start with the defaults sticks, nothing is reported.
TEST_F(CoreTest, OnlyTheServicesTuningGivesWayToTheDefaults) {
  struct Case {
    const char* name;
    std::string uuid;
    bool portTaken;
    int starts;  // a refused document gets its second start all the same
    std::string want;
  } cases[] = {
      {"port taken", kUuid, true, 1, "порт занят: возможно, уже запущена вторая копия Nerio"},
      {"server id refused", "Not-A-Uuid-But-A-Secret-Id-4242", false, 2, "ядро не запустилось: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::writeAll(dir.file("journal.txt"), "");
    engine::journalClose();
    engine::journalInit(dir.path());
    std::optional<Taken> busy;
    if (c.portTaken) busy.emplace(10809);
    testutil::installXrayCore(dir.file("xray"));
    App& a = makeApp();
    chans::Node n = unreachableNode("Nerio-Z", c.uuid);
    {
      base::MutexLock l(a.mu);
      a.stateLocked().Settings = R"({"bufferSizeKB": 64})";
      a.stateLocked().Nodes = {n};
    }
    base::MutexLock run(a.runMu);
    base::Error e = a.startXray(n);
    ASSERT_TRUE(e);
    EXPECT_TRUE(base::startsWith(e.str(), c.want)) << e.str();
    EXPECT_FALSE(base::contains(e.str(), c.uuid)) << e.str();
    std::string j = journal();
    EXPECT_EQ(base::split(j, "ядро запущено: ").size() - 1, static_cast<size_t>(c.starts)) << j;
    EXPECT_FALSE(base::contains(j, "отчёт:")) << j;
    // The next start tries the service's tuning again.
    (void)a.startXray(n);  // fails as the first did
    EXPECT_FALSE(base::contains(journal(), "уже отвергло")) << journal();
    a.stopXray();
  }
}

TEST(CoreRefusedDocument, Table) {
  struct Case {
    const char* out;
    bool refused;
  } cases[] = {
      {"Failed to start: main: failed to load config files: [c.json] > infra/conf: failed to build routing "
       "configuration > infra/conf: invalid field rule > infra/conf: invalid port: 70000",
       true},
      {"Failed to start: main: failed to create server > app/router: this rule has no effective fields", true},
      {"Failed to start: main: failed to load config files: [c.json] > infra/conf: failed to build routing "
       "configuration > infra/conf: invalid field rule > infra/conf: failed to load GeoIP: xx > infra/conf: code "
       "not found in geoip.dat: XX",
       true},
      {"Failed to start: main: failed to load config files: [c.json] > infra/conf: failed to build routing "
       "configuration > infra/conf: invalid field rule > infra/conf: failed to load GeoIP: ru > infra/conf: failed "
       "to open file: geoip.dat > open /x/geoip.dat: no such file or directory",
       false},
      {"Failed to start: main: failed to load config files: [c.json] > infra/conf: failed to parse domain rule: "
       "geosite:private > infra/conf: failed to load geosite: PRIVATE > infra/conf: failed to open file: "
       "geosite.dat > open C:\\Nerio\\geosite.dat: The system cannot find the file specified.",
       false},
      {"Failed to start: main: failed to start server > app/proxyman/inbound: failed to listen TCP on 10809 > "
       "listen tcp 127.0.0.1:10809: bind: address already in use",
       false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::coreRefusedDocument(c.out), c.refused) << c.out;
}

TEST(CoreReason, Table) {
  struct Case {
    std::string out, want;
  } cases[] = {
      {"", "ядро не запустилось и ничего не сказало"},
      {"  \n\t ", "ядро не запустилось и ничего не сказало"},
      {"a\nfailed to open geoip.dat\n", "рядом с ядром нет файлов geoip.dat и geosite.dat — переустановите приложение"},
      {"rule: no effective fields", "правило маршрутизации получилось пустым — это наша ошибка, сообщите нам"},
      {"listen tcp 127.0.0.1:10809: bind: address already in use", "порт занят: возможно, уже запущена вторая копия Nerio"},
      {"Only one usage of each socket address (protocol/network address/port) is normally permitted.",
       "порт занят: возможно, уже запущена вторая копия Nerio"},
      {"Address Already In Use", "ядро не запустилось: Address Already In Use"},
      {"first\n  last line  \n", "ядро не запустилось: last line"},
      {std::string(200, 'y'), "ядро не запустилось: " + std::string(200, 'y')},
      {std::string(201, 'y'), "ядро не запустилось: " + std::string(200, 'y') + "…"},
      // The core's errors come as a chain, cause last, behind a long
      // prefix naming the file: the cause is what tells the user anything.
      {"Failed to start: main: failed to load config files: [/data/config.json] > infra/conf: failed to build "
       "outbound config with tag proxy > infra/conf: unsupported mode: fast",
       "ядро не запустилось: infra/conf: unsupported mode: fast"},
      {"a > " + std::string(300, 'c'), "ядро не запустилось: " + std::string(200, 'c') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::причинаОтказа(c.out), c.want) << c.out;
}

TEST_F(CoreTest, LogTail) {
  App& a = makeApp();
  EXPECT_EQ(a.coreLogTail(5), "");
  testutil::writeAll(dir.file("core0.log"), "one\ntwo\nthree\n");
  EXPECT_EQ(a.coreLogTail(5), "one | two | three");
  EXPECT_EQ(a.coreLogTail(2), "two | three");
  std::string big;
  for (int i = 0; i < 10; ++i) big += std::string(400, 'a' + i) + "\n";
  testutil::writeAll(dir.file("core0.log"), big);
  std::string tail = a.coreLogTail(6);
  EXPECT_EQ(tail.size(), 1500u);
  EXPECT_TRUE(base::endsWith(tail, std::string(400, 'j')));
}
