// Diagnostic reports: the journal mirror, the queue file and the sender,
// against the service double on a fake clock.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/strings.h"
#include "doubles/service/service_env.h"
#include "engine/app.h"
#include "engine/journal.h"
#include "engine/report_queue.h"
#include "testutil/test_env.h"
#include "testutil/testutil.h"

using namespace nerio;
using doubles::Answer;
using engine::App;

namespace {

// Gives each test its own directory with a journal and a queue, a service double and an engine
// object. The queue functions of the engine take no path, so they work on shared state, and the
// tests rely on it pointing at this directory.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.ok()) << env.error();
    // The journal is opened before the App exists and closed after it is gone, so the App never
    // runs without one.
    engine::journalInit(dir.path());
    app = std::make_unique<App>(dir.path(), dir.file("xray"), false);
  }
  void TearDown() override {
    app.reset();
    engine::journalClose();
  }
  std::string queue() { return testutil::readAll(dir.file("diag-queue.jsonl")); }
  // Trimming takes off the last line feed, which would otherwise add an empty entry. A missing or
  // empty file gives no entries, so size() is the number of reports.
  std::vector<std::string> queued() {
    auto q = base::trim(queue());
    return q.empty() ? std::vector<std::string>{} : base::split(q, "\n");
  }

  doubles::ServiceEnv env;
  testutil::TempDir dir;
  std::unique_ptr<App> app;
};

}  // namespace

TEST_F(ReportTest, TheFirstReportMakesTheInstallationId) {
  app->report("подключено", base::Json{{"channel", "DE-1"}});
  // The report reaches the file some time after report() returns. Waiting here also fixes the
  // order, so that queued()[0] is surely the first one.
  ASSERT_TRUE(testutil::eventually([&] { return queued().size() == 1; }));
  app->report("отключено", base::Json{{"channel", "DE-1"}, {"mode", "особый"}});
  ASSERT_TRUE(testutil::eventually([&] { return queued().size() == 2; }));
  base::Json first = base::parseJson(queued()[0]);
  base::Json second = base::parseJson(queued()[1]);
  std::string id = first["install"];
  EXPECT_TRUE(std::regex_match(id, std::regex("win-[0-9a-f]{16}"))) << id;
  EXPECT_EQ(second["install"], id) << "made once";
  EXPECT_EQ(first["event"], "подключено");
  EXPECT_EQ(first["version"], "2.4.2");
  EXPECT_EQ(first["os"], "Windows");
  EXPECT_EQ(first["device"], "PC");
  EXPECT_EQ(first["mode"], "proxy");
  EXPECT_FALSE(first.contains("failover"));
  EXPECT_EQ(second["mode"], "особый") << "the caller's field wins";
  // Compared as raw text, since parsing would lose the order in which the keys were written.
  EXPECT_TRUE(base::startsWith(queued()[0], R"({"channel":"DE-1","device":"PC","event":)")) << "keys in order";
  // stateLocked() is to be called with the mutex held. The id must be both in memory and in the
  // saved state, or a restart would make another one.
  base::MutexLock l(app->mu);
  EXPECT_EQ(app->stateLocked().InstallID, id);
  EXPECT_TRUE(base::contains(testutil::readAll(dir.file("state.json")), id)) << "saved";
}

// "mode" and "failover" are read from the engine as the report is queued:
// "tun" while the connection runs through the adapter, "proxy" otherwise
// (also while disconnected); the partner only while the core's document
// has one.
TEST_F(ReportTest, TheModeAndThePartnerAreTheEnginesOwn) {
  chans::Node a, b;
  a.Tag = "Nerio-A";
  a.Host = "a.example";
  b.Tag = "Nerio-B";
  b.Host = "b.example";
  struct Case {
    const char* event;
    engine::Phase phase;
    bool partner;
    std::string mode;
  } cases[] = {
      {"отключено", engine::Phase::Down, false, "proxy"},
      {"весь компьютер", engine::Phase::Adapter, false, "tun"},
      {"прокси", engine::Phase::Proxy, false, "proxy"},
      {"весь компьютер с партнёром", engine::Phase::Adapter, true, "tun"},
      {"прокси с партнёром", engine::Phase::Proxy, true, "proxy"},
  };
  // The queue file outlives the App of each row, so the expected length grows by one per row.
  size_t n = 0;
  for (const auto& c : cases) {
    // A fresh engine object starts disconnected, so the phase of the row before does not carry
    // over.
    app = std::make_unique<App>(dir.path(), dir.file("xray"), false);
    {
      // The block releases the lock before the engine's own methods are called below.
      base::MutexLock l(app->mu);
      engine::State& s = app->stateLocked();
      s.Nodes = {a, b};
      s.InstallID = "win-0123456789abcdef";
      // A share of 100 lets the second node become the partner; 0 leaves the document without one.
      s.Settings = c.partner ? R"({"failoverShare": 100})" : R"({"failoverShare": 0})";
    }
    // The document names the partner, as a start of the core writes it.
    ASSERT_FALSE(app->writeConfig(a)) << c.event;
    // Checks the setup itself, so that a wrong "failover" below can be blamed on the report.
    ASSERT_EQ(app->status().failoverName, c.partner ? "Nerio-B" : "") << c.event;
    // The first call leads to the Proxy phase and the second turns that into Adapter, so an
    // adapter row needs both, in this order.
    if (c.phase != engine::Phase::Down) (void)app->connectedForTesting(std::make_shared<engine::WatchQueue>());
    if (c.phase == engine::Phase::Adapter) app->throughAdapterForTesting(true);
    ASSERT_EQ(app->status().phase, c.phase) << c.event;
    app->report(c.event, base::Json{{"channel", "DE-1"}});
    ++n;
    // Queued before the engine changes again.
    ASSERT_TRUE(testutil::eventually([&] { return queued().size() == n; })) << c.event;
    base::Json r = base::parseJson(queued().back());
    EXPECT_EQ(r["event"], c.event);
    EXPECT_EQ(r["mode"], c.mode) << c.event;
    if (!c.partner) EXPECT_FALSE(r.contains("failover")) << c.event;
    else EXPECT_EQ(r["failover"], "Nerio-B") << c.event;
  }
}

TEST_F(ReportTest, LongFieldsAreCutInTheJournalOnly) {
  std::string big(1000, 'q');
  app->report("здоровье", base::Json{{"data", big}});
  ASSERT_TRUE(testutil::eventually([&] { return queued().size() == 1; }));
  std::string journal = testutil::readAll(dir.file("journal.txt"));
  std::string fields = base::dumpJson(base::Json{{"data", big}});
  // The cut applies to the JSON text of all the fields, not to one value, so the name and
  // punctuation use up part of the 300. The queue keeps the 1000 letters whole.
  EXPECT_TRUE(base::contains(journal, "отчёт: здоровье " + fields.substr(0, 300) + "…\n"));
  EXPECT_EQ(base::parseJson(queued()[0])["data"], big);
  app->report("без полей");
  // Read without waiting: unlike the queue entry, the journal line must be there when report()
  // returns. A report without fields is logged as "null".
  EXPECT_TRUE(base::contains(testutil::readAll(dir.file("journal.txt")), "отчёт: без полей null\n"));
}

TEST_F(ReportTest, AFullQueueTakesNoMore) {
  std::string lines;
  // A queue of more than 60 is full, so 61 is the most that report() lets it grow to.
  for (int i = 0; i < 61; ++i) lines += R"({"event":"old"})" "\n";
  testutil::writeAll(dir.file("diag-queue.jsonl"), lines);
  app->report("новый");
  // A refused report gives no signal to wait for, so allow enough time for a wrong append to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(engine::queueLen(), 61);
  EXPECT_FALSE(base::contains(queue(), "новый"));
  // At 60 there is still room for one.
  testutil::writeAll(dir.file("diag-queue.jsonl"), lines.substr(0, lines.size() / 61 * 60));
  app->report("новый");
  EXPECT_TRUE(testutil::eventually([] { return engine::queueLen() == 61; }));
}

TEST_F(ReportTest, QueueFileOperations) {
  EXPECT_FALSE(engine::queueTake().has_value());
  EXPECT_EQ(engine::queueLen(), 0);
  testutil::writeAll(dir.file("diag-queue.jsonl"), "a\nb");  // the last line lacks its line feed
  // Taking just reads the first line; it stays in the file until queueDrop removes it. A report
  // can thus be sent before it is given up.
  EXPECT_EQ(engine::queueTake(), "a");
  engine::queueDrop();
  EXPECT_EQ(engine::queueTake(), "b");
  // The length counts line feeds, so an unfinished last line can be taken but adds nothing to it.
  // Dropping that line removes the file.
  EXPECT_EQ(engine::queueLen(), 0);
  engine::queueDrop();
  EXPECT_FALSE(testutil::exists(dir.file("diag-queue.jsonl")));
  engine::queueDrop();  // nothing to drop
  engine::queueAppend("c");
  EXPECT_EQ(queue(), "c\n");
}

TEST_F(ReportTest, TheSenderRetriesThenWaitsAndNeverDrops) {
  // The sender runs forever; its engine object and clock outlive the test.
  auto& clock = *new base::FakeClock;
  // A second engine object, running on the fake clock; the fixture's own `app` is used at the end
  // to queue a report from outside.
  auto* sender = new App(dir.path(), dir.file("xray"), false, *new testutil::TestEnv(&clock));
  testutil::writeAll(dir.file("diag-queue.jsonl"), R"({"event":"первый"})" "\n" R"({"event":"второй"})");
  for (const auto& h : doubles::ServiceDouble::apiHostNames()) env.svc.on(h, "/diag", Answer(503, ""));
  engine::guard("report-queue", [sender] { sender->reportSender(); });
  auto posts = [&] { return env.svc.requests("/diag").size(); };
  // Each attempt walks the four hosts. The pauses are durations: the date
  // set an hour back or forward meanwhile neither stretches nor ends them.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // A failed attempt makes one request per host, so the totals are 4, 8 and 12.
    ASSERT_TRUE(testutil::eventually([&] { return posts() == 4u * attempt; })) << attempt;
    // The sender must already be waiting before the clock moves, or the 15 s would not count
    // towards its pause.
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.stepWall(attempt == 2 ? std::chrono::hours(1) : -std::chrono::hours(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(posts(), 4u * attempt) << "15 s between attempts";
    clock.advance(std::chrono::seconds(15));
  }
  // The third failure is followed by the usual 15 s, advanced in the loop, and then by a minute.
  // After 59 s of it there is still no new request; the last second comes further down.
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.stepWall(std::chrono::hours(2));
  clock.advance(std::chrono::seconds(59));
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(posts(), 12u) << "a minute after three failures";
  EXPECT_TRUE(base::contains(testutil::readAll(dir.file("journal.txt")), "отчёт не ушёл (3): http 503"));
  // Both reports are still there; the second has no line feed and is not counted.
  EXPECT_EQ(engine::queueLen(), 1) << "nothing dropped";

  env.svc.clearRequests();
  // The answers change while the sender is still waiting, so its next attempt already meets a
  // working service.
  for (const auto& h : doubles::ServiceDouble::apiHostNames()) env.svc.on(h, "/diag", Answer(200, "{}"));
  clock.advance(std::chrono::seconds(1));
  // One request, not four: the walk over the hosts stops at the first that accepts.
  ASSERT_TRUE(testutil::eventually([&] { return posts() == 1; }));
  EXPECT_EQ(env.svc.requests("/diag")[0].body, R"({"event":"первый"})");
  // The first report leaves the file after it was accepted, which brings the second to the front.
  ASSERT_TRUE(testutil::eventually([&] { return engine::queueTake() == std::optional<std::string>(R"({"event":"второй"})"); }));
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(posts(), 1u) << "61 s after a success";
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(testutil::eventually([&] { return posts() == 2; }));
  EXPECT_TRUE(testutil::eventually([&] { return !testutil::exists(dir.file("diag-queue.jsonl")); }))
      << "the last report, without its line feed, is sent and the file removed";

  // Idle: a new report wakes the sender at once, not after up to 30 s.
  ASSERT_TRUE(clock.awaitWaiters(1));
  // Gets past the pause that follows a success, so that the sender is in its idle wait.
  clock.advance(std::chrono::seconds(61));
  ASSERT_TRUE(clock.awaitWaiters(1));
  // The clock is not advanced after this, so the third request can come only from being woken. The
  // report is made through another engine object than the sender's, so the wake-up has to work
  // across objects.
  app->report("проснись");
  EXPECT_TRUE(testutil::eventually([&] { return posts() == 3; }, std::chrono::seconds(3)));
}
