// The return from a reserve server on a live channel: trial cores on ports
// +30 beside the live core, the real Xray core and real VLESS servers on
// loopback addresses of their own, the stand-in core where a server only
// has to be up or down; the engine's clock runs ten times faster than real
// time and jumps where minutes must pass.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/http.h"
#include "base/strings.h"
#include "doubles/core/fakecore.h"
#include "doubles/core/loopback.h"
#include "engine/app.h"
#include "engine/fingerprint.h"
#include "engine/journal.h"
#include "platform/dial.h"
#include "platform/net.h"
#include "testutil/channel.h"

using namespace nerio;
using namespace std::chrono_literals;
using testutil::ChannelTest;

namespace {

constexpr const char* kAsk = "сторож: просьба reserve ()";
constexpr int kTrialSocks = engine::kSocksPort + 30;

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

// The text from the n-th (1-based) occurrence of `mark` up to the next one.
std::string nth(const std::string& text, const std::string& mark, int n) {
  size_t p = std::string::npos;
  for (int k = 0; k < n; ++k) {
    p = text.find(mark, p == std::string::npos ? 0 : p + mark.size());
    if (p == std::string::npos) return "";
  }
  size_t end = text.find(mark, p + mark.size());
  return text.substr(p, end == std::string::npos ? std::string::npos : end - p);
}

std::string trialStart(const std::string& tag) { return "ядро запущено: " + tag + " (tun=false, порт +30)"; }
std::string liveStart(const std::string& tag) { return "ядро запущено: " + tag + " (tun=false, порт +0)"; }
std::string coreExit(const std::string& tag) { return "ядро " + tag + " завершилось ("; }
std::string returned(const std::string& tag) {
  return R"(отчёт: вернулся с запасного канала {"channel":")" + tag + R"("})";
}

bool trialPortOpen() { return !platform::dialTcp("127.0.0.1", kTrialSocks, 300ms); }

// A server for the stand-in core, which only needs its server to accept:
// a listener on a fixed address that accepts and hangs up, and that can go
// down and come up again on the same port.
class Door {
 public:
  explicit Door(std::string host) : host_(std::move(host)), port_(doubles::freePort(host_)) {}
  ~Door() { down(); }
  void up() {
    if (fd_ != doubles::kNoSocket) return;
    auto l = doubles::listenTcp(host_, port_);
    ASSERT_TRUE(l.ok()) << l.err.str();
    fd_ = l.val;
    int fd = fd_;
    thread_ = std::thread([fd] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        ::close(c);
      }
    });
  }
  void down() {
    if (fd_ == doubles::kNoSocket) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    fd_ = doubles::kNoSocket;
  }
  const std::string& host() const { return host_; }
  int port() const { return port_; }

 private:
  const std::string host_;
  const int port_;
  doubles::Socket fd_ = doubles::kNoSocket;
  std::thread thread_;
};

// Traffic of the user's through the engine's SOCKS5 inbound: 64 KiB of
// the page server again and again on a thread of its own, each on a new
// connection, until stopped. Every fetch goes to the engine's journal as
// it ends, so that the journal's order tells what happened meanwhile. (One
// long slow download would not do: the system delivers what a killed core
// had sent before, megabytes of it, long after the core is gone.)
class UserTraffic {
 public:
  static constexpr const char* kOk = "тест: 64 КБ через живой канал пришли";
  static constexpr const char* kFailed = "тест: 64 КБ через живой канал не пришли";

  explicit UserTraffic(const std::string& url) {
    thread_ = std::thread([this, url] {
      const std::string want = doubles::patternBytes(65536);
      while (!stop_) {
        base::HttpRequest req;
        req.url = url;
        req.proxy = base::format("socks5h://127.0.0.1:%d", engine::kSocksPort);
        req.timeout = 5000ms;
        auto r = base::httpDo(req);
        if (r.ok() && r.val.code == 200 && r.val.body == want) {
          ++ok_;
          engine::jlog("%s", kOk);
        } else {
          engine::jlog("%s: %s", kFailed, r.ok() ? base::format("%d, %d байт", r.val.code, r.val.body.size()) : r.err.str());
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~UserTraffic() { stop(); }
  int ok() const { return ok_; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> ok_{0};
  std::thread thread_;
};

class ReserveTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    onNetwork("eth0", 192, 168, 1);
  }

  // Puts the computer on the network a.b.c.0/24 through `name`.
  void onNetwork(const std::string& name, uint8_t a, uint8_t b, uint8_t c) {
    platform::Interface itf;
    itf.name = name;
    itf.up = true;
    itf.v4 = {platform::IPv4Net{{a, b, c, 20}, {255, 255, 255, 0}}};
    env.setInterfaces([itf] { return std::vector<platform::Interface>{itf}; });
  }

  // An engine object on `nodes` with `reserve` as its reserve list,
  // connected; the main servers being down, or in their bad period
  // (`bad`, over once connected), the connection lands on the reserve
  // server at index `expect`.
  ::testing::AssertionResult connectOnReserve(std::vector<chans::Node> nodes, std::vector<std::string> reserve,
                                              int64_t expect, const std::string& remote, Core core,
                                              const std::vector<std::string>& bad = {}) {
    makeApp(std::move(nodes), remote, core);
    {
      base::MutexLock l(app->mu);
      app->stateLocked().Reserve = std::move(reserve);
    }
    for (const auto& tag : bad) app->markBad(tag);
    if (auto r = connect(); !r) return r;
    {
      base::MutexLock l(app->mu);
      app->memoryLocked().forgiveAll();
    }
    if (selected() != expect) return ::testing::AssertionFailure() << "on " << selected() << "\n" << journal();
    return ::testing::AssertionSuccess();
  }

  // Posts a reserve request and waits until the loop takes it (a request
  // the observer posted meanwhile counts the same).
  bool ask() {
    int n = count(journal(), kAsk);
    app->kickWatch(engine::WatchRequest::Reserve, "", false, nullptr);
    return waitJournal(kAsk, 60s, n + 1);
  }

  // One whole search for a way back: the loop takes a request only when it
  // is done with the one before, so a second request marks the end of the
  // first. The journal of the first, from its request to the next.
  std::string search() {
    int n = count(journal(), kAsk);
    EXPECT_TRUE(ask()) << journal();
    EXPECT_TRUE(ask()) << journal();
    return nth(journal(), kAsk, n + 1);
  }

  // The node of a server of the stand-in core.
  static chans::Node at(const std::string& tag, const Door& door) { return plainNode(tag, door.host(), door.port()); }

  // Whether returns to `tag` are barred on the network `fingerprint`.
  bool barred(const std::string& fingerprint, const std::string& tag) {
    base::MutexLock l(app->mu);
    return app->memoryLocked().returnBarred(fingerprint, tag);
  }
};

TEST_F(ReserveTest, BackOnAMainServerThatRecoveredWhileTheLiveChannelCarriesOn) {
  auto r = vless("127.0.0.5");
  ASSERT_TRUE(r);
  // A is down when the user connects and comes back later; B stays down.
  // Both were in their bad period then, so the connect went to R at once.
  const int portA = doubles::freePort("127.0.0.3");
  const int portB = doubles::freePort("127.0.0.4");
  const base::SteadyPoint before = clock.steady();
  ASSERT_TRUE(connectOnReserve(
      {plainNode("Nerio-A", "127.0.0.3", portA), plainNode("Nerio-B", "127.0.0.4", portB), nodeFor("Nerio-R", *r)},
      {"R"}, 2, R"({"measureOrder":false})", Core::Xray, {"Nerio-A", "Nerio-B"}));
  const base::SteadyPoint after = clock.steady();
  auto s = doubles::VlessServer::start({.host = "127.0.0.3", .port = portA, .uuid = testutil::kChannelUuid});
  ASSERT_TRUE(s.ok()) << s.err.str();
  std::unique_ptr<doubles::VlessServer> a = std::move(s.val);

  // The user's traffic runs through the live channel from before the
  // request until after the trial.
  UserTraffic traffic(page->url("/bytes/65536"));
  ASSERT_TRUE(testutil::eventually([&] { return traffic.ok() > 0; }, 10s)) << journal();

  // No request before 300 s of the connection.
  clock.jump(before + 290s - clock.steady());
  while (clock.steady() < before + 296s) {
    EXPECT_FALSE(base::contains(journal(), kAsk)) << "asked before 300 s";
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(waitJournal(kAsk, 30s)) << journal();
  const base::SteadyPoint asked = clock.steady();
  EXPECT_GE(asked - before, 300s);
  EXPECT_LT(asked - after, 330s);

  ASSERT_TRUE(waitJournal(returned("Nerio-A"), 30s)) << journal();
  traffic.stop();
  const std::string all = journal();
  const size_t trial = all.find(trialStart("Nerio-A"), all.find(kAsk));
  ASSERT_NE(trial, std::string::npos) << all;
  const size_t trialEnd = all.find(coreExit("Nerio-A"), trial);
  ASSERT_NE(trialEnd, std::string::npos) << all;
  EXPECT_TRUE(base::contains(all.substr(trialEnd, all.find('\n', trialEnd) - trialEnd), ", наше: false")) << all;
  EXPECT_LT(trialEnd, all.find(liveStart("Nerio-A"), trial)) << "the trial core was gone before the live core moved";
  // Moving the live channel restarts its core, which may cut a fetch
  // running then; nothing fails before, and the trial saw traffic flow.
  EXPECT_FALSE(base::contains(all.substr(0, trialEnd), UserTraffic::kFailed)) << all;
  EXPECT_GE(count(all.substr(trial, trialEnd - trial), UserTraffic::kOk), 1) << all;
  const std::string j = nth(all, kAsk, 1);
  EXPECT_EQ(count(j, "порт +30)"), 1) << "B is never tried once A passes\n" << j;
  EXPECT_EQ(selected(), 0);
  EXPECT_EQ(note(), "Вернулись на A");
  EXPECT_TRUE(testutil::eventually(
      [&] { return base::contains(testutil::readAll(dir.file("state.json")), "\"selected\": 0"); }));
  EXPECT_EQ(fetchVia(page->url("/page")), doubles::kPageBody);
  EXPECT_TRUE(base::contains(a->accessLog(), "accepted")) << "no traffic through A";
  EXPECT_EQ(coreProcesses(), 1);
  EXPECT_FALSE(trialPortOpen());
}

TEST_F(ReserveTest, AServerThatStallsOnTheDownloadTestIsNotReturnedTo) {
  // The download test has a page server of its own, so that its requests
  // show that the trial's small probe passed.
  auto big = doubles::PageServer::start();
  ASSERT_TRUE(big.ok()) << big.err.str();
  std::string url = big.val->url("/bytes/65536");
  settings.bigProbeURLs = {url, url, url};
  applySettings();
  Door a("127.0.0.3"), r("127.0.0.5");
  r.up();
  // Small answers pass; anything past 8 KiB stalls, on every core of this
  // installation. The live loop's own download test is off, so that only
  // the trial meets the stall.
  makeApp({at("Nerio-A", a), at("Nerio-R", r)}, R"({"measureOrder":false})", Core::Fake,
          std::string(doubles::kFakecoreFreezeAfter) + "=8192");
  {
    base::MutexLock l(app->mu);
    app->stateLocked().Reserve = {"Nerio-R"};
  }
  ASSERT_TRUE(connect());
  ASSERT_EQ(selected(), 1);
  {
    base::MutexLock l(app->mu);
    app->stateLocked().BigProbeSec = 0;
  }
  a.up();
  int downloads = big.val->requests();
  std::string j = search();
  EXPECT_TRUE(base::contains(j, trialStart("Nerio-A"))) << j;
  EXPECT_GT(big.val->requests(), downloads) << "the trial never got to the download test";
  EXPECT_FALSE(base::contains(j, "вернулся с запасного канала")) << j;
  EXPECT_FALSE(base::contains(j, liveStart("Nerio-A"))) << j;
  EXPECT_EQ(selected(), 1);
  EXPECT_EQ(note(), "");
  EXPECT_EQ(fetchVia(page->url("/page")), doubles::kPageBody);
}

TEST_F(ReserveTest, AServerThatFailsSoonAfterTheReturnIsBarredOnThisNetwork) {
  struct Case {
    const char* remote;
    std::chrono::seconds failsAfter;  // the return
    bool barred;
  };
  // The server is left by the watch loop's probes. The download check (due
  // after the jump) and the observer's waiting check could notice first
  // when a tick falls between the jump and the server's end; they leave it
  // frozen, in its bad period, which bars the return on its own.
  const Case cases[] = {
      {R"({"measureOrder":false,"restartCoreOnNetworkChange":false,"waitProbe":false})", 5min, true},
      {R"({"measureOrder":false,"restartCoreOnNetworkChange":false,"waitProbe":false})", 11min, false},
      {R"({"measureOrder":false,"restartCoreOnNetworkChange":false,"waitProbe":false,"reserveReturnBadSec":240})", 5min,
       false},
  };
  Door a("127.0.0.3"), b("127.0.0.4"), r("127.0.0.5");
  r.up();
  for (const Case& c : cases) {
    SCOPED_TRACE(base::format("%s, fails %d s after the return", c.remote, c.failsAfter.count()));
    onNetwork("eth0", 192, 168, 1);
    a.down();
    ASSERT_TRUE(
        connectOnReserve({at("Nerio-A", a), at("Nerio-B", b), at("Nerio-R", r)}, {"R"}, 2, c.remote, Core::Fake));
    {
      base::MutexLock l(app->mu);
      app->stateLocked().BigProbeSec = 0;
    }
    const std::string home = engine::netFingerprint(env);
    a.up();
    int returns = count(journal(), returned("Nerio-A"));
    ASSERT_TRUE(ask());
    ASSERT_TRUE(waitJournal(returned("Nerio-A"), 30s, returns + 1)) << journal();
    ASSERT_EQ(selected(), 0);

    clock.jump(c.failsAfter);
    int leaves = count(journal(), "сторож: ухожу с Nerio-A");
    int searches = count(journal(), "сторож: итог перебора idx=2");
    a.down();
    ASSERT_TRUE(waitJournal("сторож: ухожу с Nerio-A", 60s, leaves + 1)) << journal();
    // A is back at once; the switch itself never goes back to the server
    // it leaves.
    a.up();
    ASSERT_TRUE(waitJournal("сторож: итог перебора idx=2", 60s, searches + 1)) << journal();
    const size_t back = journal().size();
    EXPECT_EQ(barred(home, "Nerio-A"), c.barred);
    {
      base::MutexLock l(app->mu);
      EXPECT_EQ(app->memoryLocked().returnedTo(), "");
    }

    if (!c.barred) {
      ASSERT_TRUE(ask());
      EXPECT_TRUE(waitJournal(returned("Nerio-A"), 30s, returns + 2)) << journal();
      EXPECT_EQ(selected(), 0);
      dropApp();
      continue;
    }
    std::string j = search();
    EXPECT_TRUE(base::contains(j, trialStart("Nerio-B"))) << j;
    j = journal().substr(back);
    EXPECT_FALSE(base::contains(j, trialStart("Nerio-A"))) << j;
    EXPECT_EQ(selected(), 2);

    // Another network: the bar was this network's only.
    onNetwork("wlan0", 10, 0, 7);
    ASSERT_TRUE(ask());
    EXPECT_TRUE(waitJournal(returned("Nerio-A"), 30s, returns + 2)) << journal();
    EXPECT_EQ(selected(), 0);
    EXPECT_EQ(barred(home, "Nerio-A"), true);
    dropApp();
  }
}

TEST_F(ReserveTest, AtMostFourTrialsPerRequest) {
  std::vector<std::unique_ptr<Door>> doors;
  std::vector<chans::Node> nodes;
  for (int k = 1; k <= 6; ++k) {
    doors.push_back(std::make_unique<Door>(base::format("127.0.0.%d", 10 + k)));
    nodes.push_back(at(base::format("Nerio-M%d", k), *doors.back()));
  }
  Door r("127.0.0.5");
  r.up();
  nodes.push_back(at("Nerio-R", r));
  ASSERT_TRUE(connectOnReserve(nodes, {"R"}, 6, R"({"measureOrder":false})", Core::Fake));
  // The first four stay down; the fifth and sixth would pass.
  doors[4]->up();
  doors[5]->up();
  std::string j = search();
  EXPECT_EQ(count(j, "порт +30)"), 4) << j;
  for (int k = 1; k <= 4; ++k) {
    std::string tag = base::format("Nerio-M%d", k);
    EXPECT_TRUE(base::contains(j, trialStart(tag))) << j;
    EXPECT_TRUE(base::contains(j, coreExit(tag))) << "every trial core is stopped\n" << j;
  }
  EXPECT_EQ(count(j, ", наше: false"), 4) << j;
  EXPECT_FALSE(base::contains(j, "Nerio-M5")) << j;
  EXPECT_FALSE(base::contains(j, "Nerio-M6")) << j;
  EXPECT_EQ(selected(), 6);
}

TEST_F(ReserveTest, NoCandidateMeansNoTrial) {
  Door a("127.0.0.3"), b("127.0.0.4"), r("127.0.0.5"), s("127.0.0.6");
  r.up();
  s.up();
  ASSERT_TRUE(connectOnReserve({at("Nerio-A", a), at("Nerio-B", b), at("Nerio-R", r), at("Nerio-S", s)},
                               {"R", "Nerio-S"}, 2, R"({"measureOrder":false})", Core::Fake));
  // Both main servers work again, but A is barred on this network and B
  // is in its bad period; S is another reserve server.
  a.up();
  b.up();
  {
    base::MutexLock l(app->mu);
    app->memoryLocked().barReturn(engine::netFingerprint(env), "Nerio-A");
  }
  app->markBad("Nerio-B");
  std::string j = search();
  EXPECT_FALSE(base::contains(j, "порт +30")) << j;
  EXPECT_FALSE(base::contains(j, "вернулся")) << j;
  EXPECT_EQ(selected(), 2);
}

TEST_F(ReserveTest, ADisconnectOrANewConnectDuringATrialEndsTheSearch) {
  struct Case {
    const char* name;
    bool reconnect;
  };
  for (const Case& c : {Case{"disconnect", false}, Case{"new connect", true}}) {
    SCOPED_TRACE(c.name);
    // A hangs, so that its trial lasts its probes' time-outs; B is gone.
    auto a = vless("127.0.0.3");
    auto b = vless("127.0.0.4");
    auto r = vless("127.0.0.5");
    ASSERT_TRUE(a && b && r);
    a->pause();
    b->stop();
    ASSERT_TRUE(connectOnReserve({nodeFor("Nerio-A", *a), nodeFor("Nerio-B", *b), nodeFor("Nerio-R", *r)}, {"R"}, 2,
                                 R"({"measureOrder":false})", Core::Xray, {"Nerio-A", "Nerio-B"}));
    const int exitsA = count(journal(), coreExit("Nerio-A"));
    const int trials = count(journal(), trialStart("Nerio-A"));
    app->kickWatch(engine::WatchRequest::Reserve, "", false, nullptr);
    ASSERT_TRUE(waitJournal(trialStart("Nerio-A"), 30s, trials + 1)) << journal();
    app->disconnect();
    const size_t cut = journal().size();
    if (c.reconnect) {
      // A answers again, so the old trial may well find it passing; the
      // new connection goes to R, the server that last worked here, and
      // must stay there.
      a->resume();
      ASSERT_TRUE(connect());
      EXPECT_EQ(selected(), 2);
    }
    // The trial ends with its probes; the search then ends too.
    ASSERT_TRUE(waitJournal(coreExit("Nerio-A"), 30s, exitsA + 1)) << journal();
    const int want = c.reconnect ? 1 : 0;
    EXPECT_TRUE(testutil::eventually([&] { return coreProcesses() == want; }, 5s)) << coreProcesses();
    testutil::eventually([] { return false; }, 1500ms);
    std::string j = journal().substr(cut);
    EXPECT_FALSE(base::contains(j, trialStart("Nerio-B"))) << j;
    EXPECT_FALSE(base::contains(j, "вернулся")) << j;
    EXPECT_EQ(count(j, "ядро запущено:"), c.reconnect ? 1 : 0) << j;
    EXPECT_EQ(coreProcesses(), want);
    EXPECT_FALSE(trialPortOpen());
    EXPECT_EQ(note(), "");
    if (c.reconnect) {
      EXPECT_TRUE(connected());
      EXPECT_EQ(selected(), 2);
      EXPECT_EQ(fetchVia(page->url("/page")), doubles::kPageBody);
    } else {
      EXPECT_FALSE(connected());
    }
    a->resume();
    dropApp();
  }
}

TEST_F(ReserveTest, ARequestLeftFromTheReserveServerDoesNothingOnAMainServer) {
  Door a("127.0.0.3"), r("127.0.0.5");
  r.up();
  ASSERT_TRUE(
      connectOnReserve({at("Nerio-A", a), at("Nerio-R", r)}, {"R"}, 1, R"({"measureOrder":false})", Core::Fake));
  a.up();
  // The loop leaves R at another request (as when the observer finds it
  // throttled); a request for the way back, posted while the connection
  // was still on R, waits meanwhile and is served on A.
  int switches = count(journal(), "сторож: итог перебора idx=0");
  app->kickWatch(engine::WatchRequest::Switch, "канал придушен, ухожу с него", false, nullptr);
  ASSERT_TRUE(waitJournal("сторож: просьба switch", 30s)) << journal();
  app->kickWatch(engine::WatchRequest::Reserve, "", false, nullptr);
  ASSERT_TRUE(waitJournal("сторож: итог перебора idx=0", 30s, switches + 1)) << journal();
  ASSERT_EQ(selected(), 0);
  const size_t onA = journal().size();
  std::string j = search();
  EXPECT_FALSE(base::contains(j, "порт +30")) << j;
  EXPECT_FALSE(base::contains(journal().substr(onA), "вернулся")) << journal().substr(onA);
  EXPECT_FALSE(base::contains(journal().substr(onA), liveStart("Nerio-A"))) << "the live core was restarted";
  EXPECT_EQ(note(), "Переключились на A");
  base::MutexLock l(app->mu);
  EXPECT_EQ(app->memoryLocked().returnedTo(), "") << "a bar would start from a return that never was";
}

TEST_F(ReserveTest, TheServerFoundIsTakenByItsNameWhenTheListChangedMeanwhile) {
  Door a("127.0.0.3"), r("127.0.0.5");
  r.up();
  ASSERT_TRUE(
      connectOnReserve({at("Nerio-A", a), at("Nerio-R", r)}, {"R"}, 1, R"({"measureOrder":false})", Core::Fake));
  a.up();
  const size_t start = journal().size();
  app->kickWatch(engine::WatchRequest::Reserve, "", false, nullptr);
  ASSERT_TRUE(waitJournal(trialStart("Nerio-A"), 30s)) << journal();
  {
    // A sync while the trial runs: the new list puts R first.
    base::MutexLock l(app->mu);
    ASSERT_EQ(app->stateLocked().Selected, 1) << "the search was over before the list changed";
    app->stateLocked().Nodes = {at("Nerio-R", r), at("Nerio-A", a)};
    app->stateLocked().Selected = 0;
  }
  EXPECT_TRUE(waitJournal(returned("Nerio-A"), 30s)) << journal().substr(start);
  std::string j = journal().substr(start);
  EXPECT_TRUE(base::contains(j, liveStart("Nerio-A"))) << j;
  EXPECT_FALSE(base::contains(j, liveStart("Nerio-R"))) << j;
  EXPECT_EQ(selected(), 1);
  EXPECT_EQ(note(), "Вернулись на A");
}

}  // namespace
