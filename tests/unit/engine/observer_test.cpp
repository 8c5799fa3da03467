// The traffic observer on a clock moved by hand, against a metrics
// listener whose counters the test sets: which byte difference a tick's
// rate divides by which span of time.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/signal.h"
#include "base/strings.h"
#include "doubles/core/loopback.h"
#include "doubles/core/page_server.h"
#include "engine/app.h"
#include "engine/fingerprint.h"
#include "engine/journal.h"
#include "platform/sock.h"
#include "testutil/socks.h"
#include "testutil/test_env.h"
#include "testutil/testutil.h"

using namespace nerio;
using namespace std::chrono_literals;

namespace {

// The core's metrics listener with counters of the test's choosing.
class Metrics {
 public:
  explicit Metrics(int port) {
    svr_.Get("/debug/vars", [this](const httplib::Request&, httplib::Response& r) {
      ++readings;
      base::Json doc = {{"stats", {{"outbound", {{"proxy", {{"uplink", up.load()}, {"downlink", down.load()}}}}}}}};
      r.set_content(base::dumpJson(doc), "application/json");
    });
    ok_ = svr_.bind_to_port("127.0.0.1", port);
    if (ok_) thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (ok_ && !svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Metrics() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  std::atomic<int64_t> up{0}, down{0};
  std::atomic<int> readings{0};  // one per observer tick

 private:
  httplib::Server svr_;
  bool ok_ = false;
  std::thread thread_;
};

class ObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = doubles::PageServer::start();
    ASSERT_TRUE(pg.ok()) << pg.err.str();
    internet = std::move(pg.val);
    base::Settings s = base::defaultSettings();
    s.internetURLs = {internet->url("/page")};
    // No download URLs: the download test fails at once, without waiting
    // on the clock, so that the only wait inside a waiting check is its
    // pause between the two tries.
    s.bigProbeURLs = {};
    base::setSettings(s);
  }
  void TearDown() override {
    base::setSettings(base::defaultSettings());
  }

  // The engine's world on the test's clock, its metrics listener on
  // `metricsPort`, on one network that stays.
  std::unique_ptr<testutil::TestEnv> envFor(int metricsPort) {
    auto env = std::make_unique<testutil::TestEnv>(&clock, metricsPort - engine::kMetricsPort);
    env->setNetwork(10, 1, 2);
    return env;
  }

  // Makes the engine object look connected to "Nerio-A", with the watch
  // loop's queue `kick`; returns the connection's generation.
  static uint64_t connectedOn(engine::App& app, std::shared_ptr<base::Mailbox<engine::KickReq>> kick) {
    {
      base::MutexLock l(app.mu);
      chans::Node a;
      a.Tag = "Nerio-A";
      app.stateLocked().Nodes = {a};
      app.stateLocked().Selected = 0;
      app.stateLocked().InstallID = "observer-test";
    }
    return app.connectedForTesting(std::move(kick));
  }

  // One second of the clock, once the observer waits for a moment ahead.
  void step() {
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(1s);
  }

  testutil::TempDir dir;
  std::unique_ptr<doubles::PageServer> internet;
  base::FakeClock clock;
};

// A waiting check that asks to leave takes its time (the pause between the
// download tests, and the downloads themselves); what moves meanwhile is
// counted at the next tick, over the time since the check's own reading:
// neither since the check ended nor over a tick's length.
TEST_F(ObserverTest, ARateAfterAWaitingCheckSpansTheTimeSinceItsReading) {
  // The metrics port is the engine's plus an offset of the test's own, on
  // a port that was free.
  const int metricsPort = doubles::freePort();
  ASSERT_GT(metricsPort, 0);
  Metrics metrics(metricsPort);
  ASSERT_TRUE(metrics.ok());
  auto env = envFor(metricsPort);
  engine::App app(dir.path(), dir.file("xray"), false, *env);
  auto kick = std::make_shared<base::Mailbox<engine::KickReq>>();
  const uint64_t gen = connectedOn(app, kick);
  const std::string fingerprint = engine::netFingerprint(*env);
  auto stop = std::make_shared<base::Signal>();
  std::thread observer([&] { app.observe(stop, gen, fingerprint); });

  // Ticks at 2, 4, … s. 4 KiB go out before the tick at 24 s and nothing
  // comes back: that tick's check asks to leave after its pause, which
  // lasts 3 s here, past the tick due at 26 s. 3 MiB arrive meanwhile; the
  // next reading comes as the check ends, at 27 s: 3 s after the check's
  // reading (a tick's length would make it 1.5 MiB/s, the check's end
  // far more).
  const int64_t moved = 3 << 20;
  std::optional<engine::KickReq> req;
  for (int t = 1; t <= 60; ++t) {
    if (t == 24) metrics.up = 4096;
    if (t == 25) {
      ASSERT_TRUE(clock.awaitWaiters(1));
      metrics.down = moved;
      clock.advance(3s);
      ASSERT_TRUE(testutil::eventually([&] { return kick->ready(); }));
      req = kick->tryTake();
      t = 27;
      continue;
    }
    step();
  }
  // The tick at 60 s, the 30th (2, …, 24, 27, 28, …, 60), has ended: the
  // minute's best rate is remembered for this network and server.
  ASSERT_TRUE(clock.awaitWaiters(1));
  stop->close();
  observer.join();

  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->kind, engine::WatchRequest::Switch);
  EXPECT_TRUE(req->markBad);
  EXPECT_EQ(req->event, "запросы уходят, ответов нет — ухожу");
  EXPECT_EQ(req->extra, (base::Json{{"up_kb", 4}, {"down_kb", 0}}));
  EXPECT_EQ(metrics.readings, 30);
  base::MutexLock l(app.mu);
  auto it = app.stateLocked().Observed.find(fingerprint + "|Nerio-A");
  ASSERT_NE(it, app.stateLocked().Observed.end());
  EXPECT_EQ(it->second.Bps, moved / 3);
}

// The date set back or forward an hour (time synchronisation, a user fixing
// the clock) while the observer runs: it ticks every 2 s of the steady time
// all the same, each rate divides by the steady time its reading covers,
// and the minute's rate is stored with the date of the moment.
TEST_F(ObserverTest, AStepOfTheDateNeitherStopsTheTicksNorStretchesTheRate) {
  const int metricsPort = doubles::freePort();
  ASSERT_GT(metricsPort, 0);
  Metrics metrics(metricsPort);
  ASSERT_TRUE(metrics.ok());
  auto env = envFor(metricsPort);
  engine::App app(dir.path(), dir.file("xray"), false, *env);
  auto kick = std::make_shared<base::Mailbox<engine::KickReq>>();
  const uint64_t gen = connectedOn(app, kick);
  const std::string fingerprint = engine::netFingerprint(*env);
  auto stop = std::make_shared<base::Signal>();
  std::thread observer([&] { app.observe(stop, gen, fingerprint); });

  // 100 KiB arrive each second. An hour back before the tick at 10 s, an
  // hour forward before the one at 22 s, a second and a half back between
  // the readings at 32 and 34 s.
  const int64_t perSec = 100 * 1024;
  for (int t = 1; t <= 60; ++t) {
    ASSERT_TRUE(clock.awaitWaiters(1)) << t;
    if (t == 9) clock.stepWall(-std::chrono::hours(1));
    if (t == 21) clock.stepWall(std::chrono::hours(1));
    if (t == 33) clock.stepWall(-1500ms);
    metrics.down += perSec;
    clock.advance(1s);
  }
  ASSERT_TRUE(clock.awaitWaiters(1));
  stop->close();
  observer.join();

  EXPECT_EQ(metrics.readings, 30) << "a tick every 2 s";
  EXPECT_FALSE(kick->ready()) << kick->tryTake()->event;
  base::MutexLock l(app.mu);
  auto it = app.stateLocked().Observed.find(fingerprint + "|Nerio-A");
  ASSERT_NE(it, app.stateLocked().Observed.end()) << "the minute's rate is remembered";
  EXPECT_EQ(it->second, (engine::Observed{perSec, base::unixSeconds(clock.wall())}));
}

// A rate remembered under a date that was ahead of the true one counts as
// remembered now: it is fresh for 72 hours from now, then a lower rate
// replaces it, instead of staying until the calendar has caught up with it.
TEST_F(ObserverTest, AnObservedStampAheadOfTheDateAgesFromNow) {
  const int metricsPort = doubles::freePort();
  ASSERT_GT(metricsPort, 0);
  Metrics metrics(metricsPort);
  ASSERT_TRUE(metrics.ok());
  auto env = envFor(metricsPort);
  engine::App app(dir.path(), dir.file("xray"), false, *env);
  auto kick = std::make_shared<base::Mailbox<engine::KickReq>>();
  const uint64_t gen = connectedOn(app, kick);
  const std::string fingerprint = engine::netFingerprint(*env);
  const std::string key = fingerprint + "|Nerio-A";
  const int64_t usual = 10 << 20;
  {
    base::MutexLock l(app.mu);
    app.stateLocked().Observed[key] = engine::Observed{usual, base::unixSeconds(clock.wall()) + 24 * 3600};
  }
  auto stop = std::make_shared<base::Signal>();
  std::thread observer([&] { app.observe(stop, gen, fingerprint); });
  const int64_t perSec = 100 * 1024;
  auto minute = [&] {
    for (int t = 1; t <= 60; ++t) {
      ASSERT_TRUE(clock.awaitWaiters(1)) << t;
      metrics.down += perSec;
      clock.advance(1s);
    }
    ASSERT_TRUE(clock.awaitWaiters(1));
  };
  auto stored = [&] {
    base::MutexLock l(app.mu);
    return app.stateLocked().Observed[key];
  };

  minute();
  const int64_t pulledTo = base::unixSeconds(clock.wall());
  EXPECT_EQ(stored(), (engine::Observed{usual, pulledTo})) << "higher and fresh: kept, dated now";
  // 72 hours later (one tick for all of them), a minute more: its 30th
  // tick, 58 s on, finds the remembered rate aged out.
  clock.advance(std::chrono::hours(72));
  const base::TimePoint later = clock.wall();
  minute();
  stop->close();
  observer.join();
  EXPECT_EQ(stored(), (engine::Observed{perSec, base::unixSeconds(later + 58s)})) << "aged out: replaced";
}

// On a reserve server the observer asks the watch loop to look for the way
// back every five minutes of the connection: at 300, 600 and 900 s, not
// sooner, not later, not only once.
TEST_F(ObserverTest, TheWayBackIsSoughtEveryFiveMinutesOnAReserveServer) {
  const int metricsPort = doubles::freePort();
  ASSERT_GT(metricsPort, 0);
  Metrics metrics(metricsPort);
  ASSERT_TRUE(metrics.ok());
  auto env = envFor(metricsPort);
  engine::App app(dir.path(), dir.file("xray"), false, *env);
  auto kick = std::make_shared<base::Mailbox<engine::KickReq>>();
  const uint64_t gen = connectedOn(app, kick);
  {
    base::MutexLock l(app.mu);
    app.stateLocked().Reserve = {"A"};
    ASSERT_TRUE(app.isReserve("Nerio-A"));
  }
  const std::string fingerprint = engine::netFingerprint(*env);
  auto stop = std::make_shared<base::Signal>();
  const base::SteadyPoint start = clock.steady();
  std::thread observer([&] { app.observe(stop, gen, fingerprint); });
  std::vector<int> asked;  // seconds into the connection
  for (int t = 1; t <= 1000; ++t) {
    step();
    ASSERT_TRUE(clock.awaitWaiters(1)) << t;
    if (auto req = kick->tryTake()) {
      EXPECT_EQ(req->kind, engine::WatchRequest::Reserve);
      asked.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock.steady() - start).count()));
    }
  }
  stop->close();
  observer.join();
  EXPECT_EQ(asked, (std::vector<int>{300, 600, 900}));
}

// Two ports five apart, both free a moment ago: the metrics port of an
// engine object and, at the offset that gives, its SOCKS port.
int metricsPortWithSocksBelow() {
  for (int i = 0; i < 100; ++i) {
    int p = doubles::freePort();
    if (p - 5 > 1024 && !platform::probeListen("127.0.0.1", p - 5)) return p;
  }
  return 0;
}

// The throttle check at the end of a minute, with counters of the test's
// choosing so the rate is exact: usual 900 KB/s on this network, a download
// test that passed 36 s ago, and this minute's best rate on either side of
// a third of the usual one.
TEST_F(ObserverTest, AThrottledChannelIsLeftOnlyBelowAThirdOfItsUsualRate) {
  struct Case {
    int64_t kbs;  // this minute's rate
    bool leaves;
  };
  for (const Case& c : {Case{250, true}, Case{300, false}}) {
    SCOPED_TRACE(c.kbs);
    const int metricsPort = metricsPortWithSocksBelow();
    ASSERT_GT(metricsPort, 0);
    Metrics metrics(metricsPort);
    ASSERT_TRUE(metrics.ok());
    testutil::SocksProxy socks(metricsPort - 5);
    ASSERT_TRUE(socks.ready);
    auto big = doubles::PageServer::start();
    ASSERT_TRUE(big.ok()) << big.err.str();
    base::Settings s = base::settings();
    std::string url = big.val->url("/bytes/65536");
    s.bigProbeURLs = {url, url, url};
    base::setSettings(s);

    engine::journalInit(dir.path());
    const size_t journalStart = testutil::readAll(dir.file("journal.txt")).size();
    auto env = envFor(metricsPort);
    engine::App app(dir.path(), dir.file("xray"), false, *env);
    auto kick = std::make_shared<base::Mailbox<engine::KickReq>>();
    const std::string fingerprint = engine::netFingerprint(*env);
    const uint64_t gen = connectedOn(app, kick);
    {
      base::MutexLock l(app.mu);
      app.stateLocked().Settings = R"({"slowSwitchEverySec":60})";
      app.stateLocked().Observed[fingerprint + "|Nerio-A"] = engine::Observed{900 * 1024, base::unixSeconds(clock.wall())};
    }
    auto stop = std::make_shared<base::Signal>();
    std::thread observer([&] { app.observe(stop, gen, fingerprint); });

    // Ticks every 2 s from the start. 4 KiB go out unanswered before the
    // tick at 24 s, whose waiting check then downloads 64 KiB through the
    // proxy; from then on the channel brings the minute's rate.
    std::optional<engine::KickReq> req;
    for (int t = 1; t <= 60; ++t) {
      // The counters move only while the observer waits between ticks.
      ASSERT_TRUE(clock.awaitWaiters(1));
      if (t == 23) metrics.up = 4096;
      if (t > 24) metrics.down += c.kbs * 1024;
      clock.advance(1s);
      if (t == 24) {
        // The clock stays until the check has its answer.
        ASSERT_TRUE(testutil::eventually([&] {
          std::string j = testutil::readAll(dir.file("journal.txt"));
          return j.find("64 КБ качаются: true", journalStart) != std::string::npos;
        })) << testutil::readAll(dir.file("journal.txt"));
      }
      if (kick->ready()) req = kick->tryTake();
    }
    ASSERT_TRUE(clock.awaitWaiters(1));
    if (kick->ready()) req = kick->tryTake();
    stop->close();
    observer.join();

    if (c.leaves) {
      ASSERT_TRUE(req.has_value()) << testutil::readAll(dir.file("journal.txt"));
      EXPECT_EQ(req->kind, engine::WatchRequest::Switch);
      EXPECT_EQ(req->event, "канал придушен, ухожу с него");
      EXPECT_TRUE(req->markBad);
      EXPECT_EQ(req->extra, (base::Json{{"now_kbs", c.kbs}, {"usual_kbs", 900}}));
    } else {
      EXPECT_FALSE(req.has_value()) << req->event;
    }
    base::MutexLock l(app.mu);
    // The usual rate is higher and fresh: it stays.
    EXPECT_EQ(app.stateLocked().Observed[fingerprint + "|Nerio-A"].Bps, 900 * 1024);
  }
}

}  // namespace
