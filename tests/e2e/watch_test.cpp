// The watch loop on a live channel: the real Xray core, real VLESS
// servers on loopback addresses of their own, the stand-in core for the
// channel's fault modes; the engine's clock runs ten times faster than
// real time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "doubles/core/fakecore.h"
#include "doubles/core/loopback.h"
#include "doubles/service/dns_peer.h"
#include "engine/app.h"
#include "engine/fingerprint.h"
#include "engine/sysproxy.h"
#include "testutil/channel.h"
#include "testutil/cores.h"
#include "testutil/netns.h"

using namespace nerio;
using namespace std::chrono_literals;
using engine::App;
using testutil::ChannelTest;

namespace {

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

// An HTTP server that answers 204 while `answer` holds, else hangs up at
// once without a word.
class Toggle {
 public:
  Toggle() {
    auto l = doubles::listenTcp("127.0.0.1", 0);
    EXPECT_TRUE(l.ok()) << l.err.str();
    fd_ = l.val;
    port_ = doubles::localPort(fd_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (answer) {
          char buf[2048];
          (void)::recv(c, buf, sizeof buf, 0);
          static const char kReply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
          doubles::sendAll(c, kReply, sizeof kReply - 1);
        }
        ::close(c);
      }
    });
  }
  ~Toggle() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return base::format("http://127.0.0.1:%d/ip", port_); }
  std::atomic<bool> answer{true};

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class WatchTest : public ChannelTest {
 protected:
  // Three real servers A, B, C; connected to A.
  void connectToA(const std::string& remote = R"({"measureOrder":false})") {
    for (const char* host : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) servers.push_back(vless(host));
    for (auto& s : servers) ASSERT_TRUE(s);
    makeApp({nodeFor("Nerio-A", *servers[0]), nodeFor("Nerio-B", *servers[1]), nodeFor("Nerio-C", *servers[2])},
            remote);
    ASSERT_TRUE(connect());
    ASSERT_EQ(selected(), 0);
    ASSERT_EQ(fetchVia(page->url("/page")), doubles::kPageBody);
  }

  // Holds the clock still once the watch loop and the observer both wait
  // for a moment ahead: from here on each tick comes where the test moves
  // the clock, and nothing of the loops runs between.
  ::testing::AssertionResult freezeIdle() {
    clock.freeze();
    if (!clock.awaitWaiters(2)) return ::testing::AssertionFailure() << "the loops do not wait\n" << journal();
    return ::testing::AssertionSuccess();
  }
  // Moves the frozen clock on by `d` and waits until both loops wait again.
  ::testing::AssertionResult moveOn(base::Duration d) {
    clock.jump(d);
    if (!clock.awaitWaiters(2)) return ::testing::AssertionFailure() << "the loops do not wait\n" << journal();
    return ::testing::AssertionSuccess();
  }
  // Download checks off: a healthy tick then waits on nothing of the
  // clock's, so a frozen clock holds every wait of the loops.
  void noDownloadChecks() {
    base::MutexLock l(app->mu);
    app->stateLocked().BigProbeSec = 0;
  }
  // Probes of the watch loop go to a page server of their own: one request
  // per healthy tick.
  void ownProbes() {
    auto p = doubles::PageServer::start();
    ASSERT_TRUE(p.ok()) << p.err.str();
    probes = std::move(p.val);
    settings.probeURLs = {probes->url("/page"), probes->url("/page")};
    applySettings();
  }

  std::vector<std::unique_ptr<doubles::VlessServer>> servers;
  std::unique_ptr<doubles::PageServer> probes;
};

TEST_F(WatchTest, ADeadServerIsLeftForAnotherAndTrafficFlowsAgain) {
  struct Case {
    const char* name;
    bool silent;  // frozen (accepts, never answers) rather than gone
  };
  for (const Case& c : {Case{"refused", false}, Case{"silent", true}}) {
    SCOPED_TRACE(c.name);
    servers.clear();
    size_t start = journal().size();
    int searches = count(journal(), "сторож: итог перебора");
    connectToA();
    if (c.silent)
      servers[0]->pause();
    else
      servers[0]->stop();
    ASSERT_TRUE(waitJournal("сторож: итог перебора", 60s, searches + 1)) << journal();
    std::string j = journal().substr(start);
    // The first failed tick restarts the core on the same server; the
    // second switches.
    EXPECT_TRUE(base::contains(j, "сторож: неудача 1 — перезапуск ядра на Nerio-A (same=true, err=<nil>)")) << j;
    EXPECT_TRUE(base::contains(j, "сторож: тик, неудач канала 1, адаптера 0")) << j;
    EXPECT_TRUE(base::contains(j, "сторож: ухожу с Nerio-A (frozen=false, )")) << j;
    EXPECT_TRUE(base::contains(j, R"(отчёт: канал перестал отвечать, ищу другой {"channel":"Nerio-A"})")) << j;
    EXPECT_TRUE(base::contains(j, "сторож: итог перебора idx=1 err=<nil>")) << j;
    EXPECT_EQ(selected(), 1);
    EXPECT_EQ(note(), "Переключились на B");
    EXPECT_EQ(fetchVia(page->url("/page")), doubles::kPageBody);
    EXPECT_TRUE(testutil::eventually([&] {
      return base::contains(testutil::readAll(dir.file("state.json")), "\"selected\": 1");
    }));
    servers[0]->resume();
    dropApp();
  }
}

TEST_F(WatchTest, NoSwitchWhileTheInternetItselfIsDown) {
  connectToA();
  for (auto& s : servers) s->stop();
  internet.reset();
  // The counter reaches the threshold, is reset, and starts again: the
  // restart on the first failure comes round a second time.
  ASSERT_TRUE(waitJournal("перезапуск ядра на Nerio-A", 60s, 2)) << journal();
  std::string j = journal();
  EXPECT_FALSE(base::contains(j, "сторож: ухожу")) << j;
  EXPECT_FALSE(base::contains(j, "отчёт: канал перестал отвечать")) << j;
  EXPECT_EQ(selected(), 0);
  EXPECT_TRUE(connected());
}

TEST_F(WatchTest, AServerBackByTheCoreRestartIsKept) {
  connectToA();
  servers[0]->pause();
  // Let the server go on as soon as the core restarts on the strike: the
  // restart's probe finds it answering again.
  int starts = count(journal(), "ядро запущено: Nerio-A");
  std::atomic<bool> done{false};
  std::thread resumer([&] {
    while (!done && count(journal(), "ядро запущено: Nerio-A") == starts) std::this_thread::sleep_for(2ms);
    servers[0]->resume();
  });
  bool revived = waitJournal(R"(отчёт: канал ожил после перезапуска ядра {"channel":"Nerio-A"})", 60s);
  done = true;
  resumer.join();
  ASSERT_TRUE(revived) << journal();
  // Two more ticks pass without a failure.
  testutil::eventually([] { return false; }, 2500ms);
  std::string j = journal();
  EXPECT_FALSE(base::contains(j, "сторож: ухожу")) << j;
  EXPECT_FALSE(base::contains(j, "сторож: тик, неудач канала")) << j;
  EXPECT_EQ(selected(), 0);
}

TEST_F(WatchTest, RestartOnStrikeAndStrikesToSwitch) {
  struct Case {
    const char* remote;
    int restarts;  // before the switch
    int failedTicks;  // "тик, неудач канала N" lines before the switch
  };
  const Case cases[] = {
      {R"({"measureOrder":false})", 1, 1},
      {R"({"measureOrder":false,"restartCoreOnStrike":0})", 0, 1},
      {R"({"measureOrder":false,"restartCoreOnStrike":2})", 0, 1},
      {R"({"measureOrder":false,"restartCoreOnStrike":1,"strikesToSwitch":1})", 0, 0},
      {R"({"measureOrder":false,"restartCoreOnStrike":2,"strikesToSwitch":3})", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    doubles::Listener hold;  // the stand-in's server: accepting while it lives
    auto a = std::make_unique<doubles::Listener>("127.0.0.3");
    makeApp({plainNode("Nerio-A", "127.0.0.3", a->port()), plainNode("Nerio-B", "127.0.0.1", hold.port())}, c.remote,
            Core::Fake);
    ASSERT_TRUE(connect());
    ASSERT_EQ(selected(), 0);
    std::string before = journal();
    a.reset();
    ASSERT_TRUE(waitJournal("сторож: итог перебора", 60s, count(before, "сторож: итог перебора") + 1)) << journal();
    std::string j = journal().substr(before.size());
    std::string upTo = j.substr(0, j.find("сторож: ухожу"));
    EXPECT_EQ(count(upTo, "перезапуск ядра"), c.restarts) << j;
    EXPECT_EQ(count(upTo, "сторож: тик, неудач канала"), c.failedTicks) << j;
    EXPECT_EQ(selected(), 1);
    dropApp();
  }
}

TEST_F(WatchTest, AFrozenChannelIsLeftAndMarkedBad) {
  struct Case {
    const char* name;
    std::optional<int64_t> bigProbeSec;
    bool leaves;
  };
  for (const Case& c : {Case{"download checks every 20 s", std::nullopt, true},
                        Case{"download checks off", int64_t{0}, false}}) {
    SCOPED_TRACE(c.name);
    doubles::Listener a("127.0.0.3"), b("127.0.0.4");
    // Small answers pass; a download stalls after 8 KiB.
    makeApp({plainNode("Nerio-A", "127.0.0.3", a.port()), plainNode("Nerio-B", "127.0.0.4", b.port())},
            R"({"measureOrder":false})", Core::Fake, std::string(doubles::kFakecoreFreezeAfter) + "=8192");
    {
      base::MutexLock l(app->mu);
      app->stateLocked().BigProbeSec = c.bigProbeSec;
    }
    ASSERT_TRUE(connect());
    std::string before = journal();
    if (c.leaves) {
      ASSERT_TRUE(waitJournal("сторож: итог перебора", 60s, count(before, "сторож: итог перебора") + 1)) << journal();
      std::string j = journal().substr(before.size());
      EXPECT_TRUE(base::contains(j, "сторож: ухожу с Nerio-A (frozen=true, )")) << j;
      EXPECT_TRUE(base::contains(j, R"(отчёт: запросы уходят, ответов нет — ухожу {"channel":"Nerio-A"})")) << j;
      EXPECT_TRUE(app->isBad("Nerio-A"));
      EXPECT_EQ(selected(), 1);
    } else {
      // Six ticks: passing probes and nothing else.
      testutil::eventually([] { return false; }, 6s);
      std::string j = journal().substr(before.size());
      EXPECT_FALSE(base::contains(j, "сторож:")) << j;
      EXPECT_FALSE(app->isBad("Nerio-A"));
    }
    dropApp();
  }
}

TEST_F(WatchTest, FailingAdapterPathsRestartTheCoreThenMoveToTheSystemProxy) {
  doubles::DnsPeer dns({"check.nerio.test"});
  ASSERT_TRUE(dns.ok()) << dns.error();
  doubles::Listener a("127.0.0.3");
  // The adapter's plain-IP check goes to the first probe URL, directly;
  // nothing answers there, while the probe through the core passes on the
  // second URL.
  int closed = doubles::freePort();
  settings.probeURLs = {base::format("http://127.0.0.1:%d/", closed), page->url("/page")};
  settings.dnsCheckDomain = "check.nerio.test";
  settings.tunDNS = dns.resolver();
  applySettings();
  makeApp({plainNode("Nerio-A", "127.0.0.3", a.port())}, R"({"measureOrder":false})", Core::Fake);
  ASSERT_TRUE(connect());
  // The adapter cannot be made here: the connection is marked as one
  // that runs through it.
  app->throughAdapterForTesting(true);
  ASSERT_TRUE(waitJournal("весь компьютер не работает — перехожу на системный прокси", 60s)) << journal();
  ASSERT_TRUE(testutil::eventually([&] { return note() == "Работаем через системный прокси"; }));
  std::string j = journal();
  for (int n = 1; n <= 4; ++n)
    EXPECT_TRUE(base::contains(j, base::format("адаптер: dns=true ip=false (неудача %d) | ядро: ", n))) << j;
  EXPECT_EQ(count(j, "отчёт: весь компьютер: канал жив, а через адаптер не идёт — перезапускаю"), 1) << j;
  EXPECT_TRUE(base::contains(j, R"(отчёт: здоровье {"channel":"Nerio-A","down_kb":)")) << j;
  EXPECT_EQ(count(j, "отчёт: здоровье"), 1) << "at most one a minute";
  EXPECT_EQ(env.systemProxy().enabled, true);
  EXPECT_FALSE(app->status().throughAdapter());
  // The checks end with the adapter.
  int lines = count(journal(), "адаптер:");
  testutil::eventually([] { return false; }, 3s);
  EXPECT_EQ(count(journal(), "адаптер:"), lines);
  EXPECT_TRUE(connected());
}

TEST_F(WatchTest, APassingAdapterCheckInBetweenStartsTheCountAgain) {
  doubles::DnsPeer dns({"check.nerio.test"});
  ASSERT_TRUE(dns.ok()) << dns.error();
  doubles::Listener a("127.0.0.3");
  Toggle ip;
  settings.probeURLs = {ip.url(), page->url("/page")};
  settings.dnsCheckDomain = "check.nerio.test";
  settings.tunDNS = dns.resolver();
  applySettings();
  makeApp({plainNode("Nerio-A", "127.0.0.3", a.port())}, R"({"measureOrder":false})", Core::Fake);
  ASSERT_TRUE(connect());
  app->throughAdapterForTesting(false);
  // The plain-IP path fails for one tick, works for the next, and so on:
  // never two failures in a row.
  for (int round = 1; round <= 3; ++round) {
    ip.answer = false;
    ASSERT_TRUE(waitJournal("адаптер: dns=true ip=false (неудача 1)", 30s, round)) << journal();
    ip.answer = true;
    // The next tick starts with the count at 1 and passes.
    ASSERT_TRUE(waitJournal("сторож: тик, неудач канала 0, адаптера 1", 30s, round)) << journal();
    testutil::eventually([] { return false; }, 400ms);
  }
  std::string j = journal();
  EXPECT_FALSE(base::contains(j, "(неудача 2)")) << j;
  EXPECT_FALSE(base::contains(j, "перезапускаю")) << j;
}

// The health report of a connection through the adapter: at most one a
// minute, and only in its first six minutes. The clock stands still and
// each tick (every 3 s) comes where the test moves it, so a report a
// second early, or one past the end, shows.
TEST_F(WatchTest, HealthIsReportedEarlyInAConnectionAtMostOnceAMinute) {
  doubles::DnsPeer dns({"check.nerio.test"});
  ASSERT_TRUE(dns.ok()) << dns.error();
  doubles::Listener a("127.0.0.3");
  settings.dnsCheckDomain = "check.nerio.test";
  settings.tunDNS = dns.resolver();
  applySettings();
  const std::string health = R"(отчёт: здоровье {"channel":"Nerio-A","down_kb":)";
  struct Run {
    const char* name;
    bool toTheEnd;  // else up to the last moment before it
  };
  for (const Run& run : {Run{"within the six minutes", false}, Run{"at their end", true}}) {
    SCOPED_TRACE(run.name);
    makeApp({plainNode("Nerio-A", "127.0.0.3", a.port())},
            R"({"measureOrder":false,"watchdogTickSec":3,"nameWatch":false})", Core::Fake);
    noDownloadChecks();
    const base::SteadyPoint before = clock.steady();
    ASSERT_TRUE(connect());
    ASSERT_TRUE(freezeIdle());
    // The loop started between these two moments.
    const base::SteadyPoint frozen = clock.steady();
    const auto loose = std::chrono::ceil<std::chrono::seconds>(frozen - before);
    ASSERT_LT(loose, 50s) << "the connect took too long to place the ticks";
    app->throughAdapterForTesting(false);
    const size_t start = journal().size();
    auto reports = [&] { return count(journal().substr(start), health); };
    // A tick at `u` after the freeze: at least `u`, at most `u + loose`
    // into the connection.
    auto tickAt = [&](std::chrono::seconds u) { return moveOn(frozen + u - clock.steady()); };

    ASSERT_TRUE(tickAt(10s));
    ASSERT_EQ(reports(), 1) << journal();
    EXPECT_TRUE(base::contains(journal().substr(start), R"(,"min":0,"tun_dns":true,"tun_ip":true,"up_kb":)"))
        << journal();
    if (!run.toTheEnd) {
      ASSERT_TRUE(tickAt(67s));
      EXPECT_EQ(reports(), 1) << "57 s after the last";
      ASSERT_TRUE(tickAt(70s));
      EXPECT_EQ(reports(), 2) << "60 s after the last";
      EXPECT_TRUE(base::contains(journal().substr(start), R"(,"min":1,"tun_dns":true)")) << journal();
      // The last tick that still reports: under 360 s into the connection
      // however late within `loose` the loop started.
      ASSERT_TRUE(tickAt(359s - loose));
      EXPECT_EQ(reports(), 3) << "at " << (359s - loose).count() << " s";
      EXPECT_TRUE(base::contains(journal().substr(start), R"(,"min":5,"tun_dns":true)")) << journal();
    } else {
      ASSERT_TRUE(tickAt(300s));
      EXPECT_EQ(reports(), 2);
      // 360 s and more into the connection, a minute after the last.
      ASSERT_TRUE(tickAt(360s));
      ASSERT_TRUE(tickAt(420s));
      EXPECT_EQ(reports(), 2) << journal();
    }
    EXPECT_FALSE(base::contains(journal().substr(start), "адаптер:")) << journal();
    clock.thaw();
    dropApp();
  }
}

// The date set an hour back or forward (time synchronisation, a user fixing
// the clock) while the loop waits for its next tick: the tick comes all
// the same, once, after the loop's tick of the steady time.
TEST_F(WatchTest, AStepOfTheDateNeitherStopsNorHurriesTheTicks) {
  ownProbes();
  doubles::Listener a("127.0.0.3");
  makeApp({plainNode("Nerio-A", "127.0.0.3", a.port())}, R"({"measureOrder":false,"watchdogTickSec":10})",
          Core::Fake);
  noDownloadChecks();
  ASSERT_TRUE(connect());
  ASSERT_TRUE(freezeIdle());
  struct Step {
    const char* name;
    std::chrono::hours wall;
  };
  for (const Step& c : {Step{"an hour back", -std::chrono::hours(1)}, Step{"an hour forward", std::chrono::hours(1)},
                        Step{"back again", -std::chrono::hours(1)}}) {
    SCOPED_TRACE(c.name);
    const int before = probes->requests();
    clock.stepWall(c.wall);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(probes->requests(), before) << "a step of the date is no tick";
    ASSERT_TRUE(moveOn(9s));
    EXPECT_LE(probes->requests(), before + 1);
    ASSERT_TRUE(moveOn(1s));
    // Any 10 s of the loop's time hold one tick of it.
    EXPECT_EQ(probes->requests(), before + 1) << journal();
  }
  clock.thaw();
  EXPECT_TRUE(testutil::eventually([&] { return fetchVia(page->url("/page")) == doubles::kPageBody; }, 10s));
}

// The computer on the network a.b.c.0/24 through "eth0".
// The computer sleeps ten minutes: the engine's clock stands still, so
// nothing of its own runs, and its core is stopped; on waking the steady
// time has moved on by those minutes at once and the core goes on. Traffic
// flows again without the user: the loop ticks once, not once for every
// tick the sleep held, and then handles a dead channel or a new network as
// it would without a sleep.
TEST_F(WatchTest, AfterASleepTrafficFlowsAgainWithoutTheUser) {
  ownProbes();
  enum class During { Nothing, ServerGone, NewNetwork };
  struct Case {
    const char* name;
    During during;
  };
  for (const Case& c : {Case{"nothing changed", During::Nothing}, Case{"the server died", During::ServerGone},
                        Case{"another network", During::NewNetwork}}) {
    SCOPED_TRACE(c.name);
    servers.clear();
    env.setNetwork(192, 168, 1);
    const std::string home = engine::netFingerprint(env);
    connectToA();
    noDownloadChecks();
    ASSERT_TRUE(freezeIdle());
    const size_t start = journal().size();
    const std::vector<int> cores = testutil::coreProcessIds(dir.path());
    ASSERT_EQ(cores.size(), 1u);
    for (int pid : cores) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const int probed = probes->requests();
    if (c.during == During::ServerGone) servers[0]->stop();
    if (c.during == During::NewNetwork) env.setNetwork(10, 20, 30);
    const std::string away = engine::netFingerprint(env);
    std::this_thread::sleep_for(300ms);

    // The wake: the core goes on and the clock has moved ten minutes.
    for (int pid : cores) ASSERT_EQ(::kill(pid, SIGCONT), 0);
    const auto wokeReal = std::chrono::steady_clock::now();
    const base::SteadyPoint woke = clock.steady() + std::chrono::minutes(10);
    ASSERT_TRUE(moveOn(std::chrono::minutes(10)));
    // Still held: one tick has run, not the sixty the sleep held.
    const std::string afterTick = journal().substr(start);
    if (c.during == During::ServerGone) {
      EXPECT_EQ(count(afterTick, "сторож: неудача 1 — перезапуск ядра на Nerio-A"), 1) << afterTick;
      EXPECT_FALSE(base::contains(afterTick, "сторож: тик")) << afterTick;
    } else {
      EXPECT_EQ(probes->requests(), probed + 1) << afterTick;
      EXPECT_FALSE(base::contains(afterTick, "сторож:")) << afterTick;
    }
    clock.thaw();

    // Traffic counts once the loop has done what the wake called for: the
    // switch, or the core's restart on the new network (until then the old
    // core's connections may still pass here, never on a real network).
    const std::string done = c.during == During::ServerGone   ? "сторож: итог перебора"
                             : c.during == During::NewNetwork ? "отчёт: сеть сменилась — перезапускаю ядро"
                                                              : "";
    ASSERT_TRUE(testutil::eventually(
        [&] {
          return base::contains(journal().substr(start), done) &&
                 fetchVia(page->url("/page"), engine::kSocksPort, 2s) == doubles::kPageBody;
        },
        60s))
        << journal();
    const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - wokeReal).count();
    const double own = std::chrono::duration<double>(clock.steady() - woke).count();
    std::printf("wake figures: %s: traffic %.2f s after the wake (%.1f s of the engine's clock, ten times real time)\n",
                c.name, real, own);
    const std::string j = journal().substr(start);
    switch (c.during) {
      case During::Nothing:
        EXPECT_EQ(selected(), 0);
        break;
      case During::ServerGone:
        EXPECT_TRUE(base::contains(j, "сторож: тик, неудач канала 1, адаптера 0")) << j;
        EXPECT_TRUE(base::contains(j, R"(отчёт: канал перестал отвечать, ищу другой {"channel":"Nerio-A"})")) << j;
        EXPECT_TRUE(base::contains(j, "сторож: итог перебора idx=1 err=<nil>")) << j;
        EXPECT_EQ(selected(), 1);
        break;
      case During::NewNetwork:
        EXPECT_TRUE(base::contains(j, R"(отчёт: сеть сменилась — перезапускаю ядро {"channel":"Nerio-A","ok":true})"))
            << j;
        EXPECT_TRUE(base::contains(j, "сеть: " + home + " → " + away)) << j;
        EXPECT_EQ(selected(), 0);
        break;
    }
    dropApp();
  }
}

TEST_F(WatchTest, ADisconnectDuringASwitchEndsTheLoopAndLeavesNoCore) {
  connectToA();
  // B and C are silent: the search takes its probes' time-outs, and the
  // disconnect comes in the middle of it.
  servers[1]->pause();
  servers[2]->pause();
  servers[0]->stop();
  ASSERT_TRUE(waitJournal("сторож: ухожу с Nerio-A", 60s)) << journal();
  app->disconnect();
  std::string j = journal();
  // Nothing of the old connection happens after the disconnect.
  testutil::eventually([] { return false; }, 3s);
  std::string after = journal().substr(j.size());
  EXPECT_FALSE(base::contains(after, "итог перебора")) << after;
  EXPECT_FALSE(base::contains(after, "ядро запущено")) << after;
  EXPECT_TRUE(testutil::eventually([&] { return coreProcesses() == 0; }, 5s)) << coreProcesses();
  EXPECT_FALSE(connected());
  for (auto& s : servers) s->resume();
}

TEST_F(WatchTest, ANewConnectDuringASwitchIsLeftAlone) {
  connectToA();
  servers[1]->pause();
  servers[2]->pause();
  servers[0]->stop();
  ASSERT_TRUE(waitJournal("сторож: ухожу с Nerio-A", 60s)) << journal();
  // The user connects anew while the loop searches: the new connection's
  // own search wins, and the old loop ends without touching it.
  servers[2]->resume();
  app->disconnect();
  {
    base::MutexLock l(app->mu);
    app->endActionLocked();
  }
  ASSERT_TRUE(connect());
  int64_t sel = selected();
  EXPECT_EQ(sel, 2);
  std::string j = journal();
  testutil::eventually([] { return false; }, 3s);
  std::string after = journal().substr(j.size());
  EXPECT_FALSE(base::contains(after, "итог перебора")) << after;
  EXPECT_EQ(selected(), sel);
  EXPECT_EQ(fetchVia(page->url("/page")), doubles::kPageBody);
  EXPECT_EQ(coreProcesses(), 1);
  servers[1]->resume();
}

// The search runs without the engine lock, and a sync may rebuild the list
// meanwhile: the server found is selected by its name, wherever the new
// list has put it.
TEST_F(WatchTest, AListRebuiltDuringASwitchSelectsTheServerFoundByItsName) {
  connectToA();
  // B is silent: the search waits on it while the list changes.
  servers[1]->pause();
  servers[0]->stop();
  ASSERT_TRUE(waitJournal("ядро запущено: Nerio-B", 60s)) << journal();
  {
    base::MutexLock l(app->mu);
    auto& nodes = app->stateLocked().Nodes;
    std::rotate(nodes.begin(), nodes.begin() + 2, nodes.end());  // C, A, B
    app->stateLocked().Selected = 1;
  }
  ASSERT_TRUE(waitJournal("сторож: итог перебора", 60s)) << journal();
  EXPECT_TRUE(base::contains(journal(), "сторож: итог перебора idx=2 err=<nil>")) << journal();
  {
    base::MutexLock l(app->mu);
    ASSERT_EQ(app->stateLocked().Selected, 0);
    EXPECT_EQ(app->stateLocked().Nodes[0].Tag, "Nerio-C");
  }
  EXPECT_EQ(note(), "Переключились на C");
  EXPECT_EQ(fetchVia(page->url("/page")), doubles::kPageBody);
  servers[1]->resume();
}

TEST_F(WatchTest, RequestsWithoutALoopOrDuringAnActionAreDropped) {
  doubles::Listener a("127.0.0.3"), b("127.0.0.4");
  makeApp({plainNode("Nerio-A", "127.0.0.3", a.port()), plainNode("Nerio-B", "127.0.0.4", b.port())},
          R"({"measureOrder":false})", Core::Fake);
  // No connection, no queue: the post returns at once and nothing comes of it.
  app->kickWatch(engine::WatchRequest::Switch, "без соединения", false, nullptr);
  ASSERT_TRUE(connect());
  {
    base::MutexLock l(app->mu);
    ASSERT_TRUE(app->beginActionLocked(engine::Action::Connect, "Подключаемся…"));
  }
  app->kickWatch(engine::WatchRequest::Switch, "во время действия", false, nullptr);
  // Two ticks with the action running, two after it.
  testutil::eventually([] { return false; }, 2s);
  {
    base::MutexLock l(app->mu);
    app->endActionLocked();
  }
  testutil::eventually([] { return false; }, 2s);
  std::string j = journal();
  EXPECT_FALSE(base::contains(j, "сторож: просьба")) << j;
  EXPECT_EQ(selected(), 0);
  // The same post while the loop is free is served.
  app->kickWatch(engine::WatchRequest::Switch, "по просьбе", false, base::Json{{"up_kb", 4}});
  ASSERT_TRUE(waitJournal("сторож: итог перебора", 30s)) << journal();
  j = journal();
  EXPECT_TRUE(base::contains(j, "сторож: просьба switch (по просьбе)")) << j;
  EXPECT_TRUE(base::contains(j, R"(отчёт: по просьбе {"channel":"Nerio-A","up_kb":4})")) << j;
  EXPECT_EQ(selected(), 1);
  app->disconnect();
  app->kickWatch(engine::WatchRequest::Switch, "после отключения", false, nullptr);
  EXPECT_FALSE(base::contains(journal(), "после отключения"));
}

}  // namespace

int main(int argc, char** argv) {
  // Whole-computer mode adds routes: they go to a network of this test's
  // own, never to the computer's (as a user without rights nothing changes).
  testutil::enterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
