// The candidate order and the server memories: each rule on its own, then
// all of them together through the engine object with scripted memories and
// an injected clock.
#include "engine/order.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "base/json.h"
#include "doubles/core/loopback.h"
#include "engine/app.h"
#include "engine/fingerprint.h"
#include "engine/reserve.h"
#include "testutil/test_env.h"
#include "testutil/testutil.h"

using namespace nerio;
using namespace std::chrono_literals;
using engine::GoodHere;
using engine::Observed;

namespace {

// The single-rule tests hand this fixed Unix second to the rules as the present and stamp each
// record as kNow minus an age, so an age limit can be hit to the exact second. The MemoryTest
// cases go through the engine object and take the time from the injected clock instead.
constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kHour = 3600;

// The single-rule tests look only at tags and indexes, so host and port are filler; the measuring
// tests overwrite the port of each node they probe.
std::vector<chans::Node> nodes(std::initializer_list<const char*> tags) {
  std::vector<chans::Node> out;
  for (const char* t : tags) {
    chans::Node n;
    n.Tag = t;
    n.Host = "127.0.0.1";
    n.Port = 1;
    out.push_back(n);
  }
  return out;
}

// The order starts at the selected index and wraps: 3 nodes with 1 selected give 1, 2, 0. A
// selection outside 0..n-1, negative ones included, falls back to index 0, and an empty list gives
// an empty order.
TEST(OrderRulesTest, CircularFromTheSelectedServer) {
  struct Case {
    int n;
    int64_t selected;
    std::vector<int> want;
  };
  const Case cases[] = {
      {3, 1, {1, 2, 0}}, {3, 2, {2, 0, 1}}, {3, 3, {0, 1, 2}},  // out of range, after the list shrank
      {3, -1, {0, 1, 2}}, {1, 0, {0}},      {0, 0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::circularOrder(c.n, c.selected), c.want) << c.n << " nodes, selected " << c.selected;
}

TEST(OrderRulesTest, LatencySort) {
  auto ms = [](int v) { return base::Duration(std::chrono::milliseconds(v)); };
  // A negative duration marks a probe that got no answer. It must not be compared as a number, or
  // the failed servers would sort ahead of the timed ones.
  const base::Duration failed(-1);
  struct Case {
    const char* name;
    std::vector<int> order;
    std::vector<base::Duration> times;
    std::vector<int> want;
  };
  // Times are indexed by node, not by position in the order. In the last case the order is 1, 0
  // and node 0 has 2 ms while node 1 has zero, so node 0 moves ahead; read by position, the order
  // would have stayed.
  const Case cases[] = {
      {"timed first, shorter first, untimed keep their order",
       {0, 1, 2, 3, 4},
       {failed, ms(5), ms(3), failed, ms(4)},
       {2, 4, 1, 0, 3}},
      {"all failed: the circular order stands", {2, 0, 1}, {failed, failed, failed}, {2, 0, 1}},
      {"equal times keep the circular order", {2, 0, 1}, {ms(7), ms(7), ms(7)}, {2, 0, 1}},
      {"a zero time counts as no time", {1, 0}, {ms(2), base::Duration(0)}, {0, 1}},
  };
  for (const auto& c : cases) {
    std::vector<int> order = c.order;
    engine::sortByLatency(order, c.times);
    EXPECT_EQ(order, c.want) << c.name;
  }
}

TEST(OrderRulesTest, SpeedRule) {
  const std::string fp = "eth=10.0.0.0";
  // Builds a record under the key "network|tag", the same form the engine object uses, dated
  // ageSec before kNow.
  auto rec = [&](const char* tag, int64_t bps, int64_t ageSec) {
    return std::pair<const std::string, Observed>(fp + "|" + tag, Observed{bps, kNow - ageSec});
  };
  struct Case {
    const char* name;
    std::map<std::string, Observed> observed;
    std::vector<int> want;
  };
  // Each case starts from 0, 1, 2, so A is the front that a challenger must beat by half: 1400
  // against 1000 is too little, 1500 is just enough. The winner alone moves and the rest keep
  // their order. In the last case, scaling either rate by a whole factor of 2 or more in 64 bits
  // could overflow, yet B at twice A's rate must still win.
  const Case cases[] = {
      {"1.4 times faster: no change", {rec("A", 1000, 0), rec("C", 1400, 0)}, {0, 1, 2}},
      {"1.5 times faster: to the front", {rec("A", 1000, 0), rec("C", 1500, 0)}, {2, 0, 1}},
      {"front without a record: any positive rate wins", {rec("B", 1, 0)}, {1, 0, 2}},
      {"a rate of 0 never wins", {rec("B", 0, 0)}, {0, 1, 2}},
      {"exactly 72 hours old: ignored", {rec("C", 5000, 72 * kHour)}, {0, 1, 2}},
      {"just under 72 hours: counts", {rec("C", 5000, 72 * kHour - 1)}, {2, 0, 1}},
      {"a tie goes to the earlier", {rec("B", 3000, 0), rec("C", 3000, 0)}, {1, 0, 2}},
      {"the front's own rate counts whatever its age",
       {rec("A", 1000, 500 * kHour), rec("C", 1400, 0)},
       {0, 1, 2}},
      {"another network's record is not this one's",
       {{std::string("wifi=192.168.1.0|C"), Observed{9000, kNow}}},
       {0, 1, 2}},
      {"huge rates do not overflow", {rec("A", INT64_MAX / 2, 0), rec("B", INT64_MAX, 0)}, {1, 0, 2}},
  };
  auto ns = nodes({"A", "B", "C"});
  for (const auto& c : cases) {
    std::vector<int> order = {0, 1, 2};
    engine::fastestFirst(order, ns, c.observed, fp, kNow);
    EXPECT_EQ(order, c.want) << c.name;
  }
  // An order of one has nobody to overtake and stays as it is, even though the node list is longer
  // than the order.
  std::vector<int> one = {1};
  engine::fastestFirst(one, ns, {rec("B", 10, 0)}, fp, kNow);
  EXPECT_EQ(one, std::vector<int>{1});
}

TEST(OrderRulesTest, ReserveLastWithOrWithoutThePrefix) {
  auto ns = nodes({"Nerio-A", "R1", "Nerio-B", "Nerio-R2", "C"});
  std::vector<int> order = {0, 1, 2, 3, 4};
  // Names match with the prefix ignored on either side: "R1" is found through "Nerio-R1" and
  // "Nerio-R2" through "R2". Indexes 1 and 3 go to the end, and both groups keep their inner
  // order.
  engine::reserveLast(order, ns, {"Nerio-R1", "R2"});
  EXPECT_EQ(order, (std::vector<int>{0, 2, 4, 1, 3}));
  EXPECT_TRUE(engine::isReserveTag("Nerio-X", {"X"}));
  EXPECT_TRUE(engine::isReserveTag("X", {"Nerio-X"}));
  EXPECT_FALSE(engine::isReserveTag("Nerio-", {"X"}));
  EXPECT_FALSE(engine::isReserveTag("X", {}));
}

TEST(OrderRulesTest, LastGoodHere) {
  const std::string fp = "eth=10.0.0.0";
  struct Case {
    const char* name;
    std::map<std::string, GoodHere> good;
    int64_t hours;
    std::vector<int> want;
  };
  // The record's age must be strictly below the limit: 71 hours moves C to the front, 72 does not.
  // The network's record names a tag, so it has an effect only while a node in the list still
  // bears it.
  const Case cases[] = {
      {"younger than the limit: first", {{fp, {"C", kNow - 71 * kHour}}}, 72, {2, 0, 1}},
      {"as old as the limit: no change", {{fp, {"C", kNow - 72 * kHour}}}, 72, {0, 1, 2}},
      {"limit 0 switches the rule off", {{fp, {"C", kNow}}}, 0, {0, 1, 2}},
      {"already first", {{fp, {"A", kNow}}}, 72, {0, 1, 2}},
      {"a tag no longer in the list", {{fp, {"Z", kNow}}}, 72, {0, 1, 2}},
      {"another network", {{"wifi=192.168.1.0", {"C", kNow}}}, 72, {0, 1, 2}},
  };
  auto ns = nodes({"A", "B", "C"});
  for (const auto& c : cases) {
    std::vector<int> order = {0, 1, 2};
    engine::lastGoodFirst(order, ns, c.good, fp, c.hours, kNow);
    EXPECT_EQ(order, c.want) << c.name;
  }
}

// ---- Through the engine object ----

class MemoryTest : public ::testing::Test {
 protected:
  MemoryTest() : env(&clock), app(dir.path(), dir.file("xray"), false, env) {}
  // Measuring is off by default here, so the expected orders depend on the memories alone and not
  // on connection times.
  void setNodes(std::vector<chans::Node> ns, int64_t selected, const std::string& settings = R"({"measureOrder":false})") {
    base::MutexLock l(app.mu);
    app.stateLocked().Nodes = std::move(ns);
    app.stateLocked().Selected = selected;
    app.stateLocked().Settings = settings;
  }
  int64_t now() { return base::unixSeconds(clock.wall()); }

  // Members are built in the order of declaration: env needs the clock's address, app needs dir
  // and env, and fp is computed from env. Moving one above what it depends on would use an object
  // not yet built.
  testutil::TempDir dir;
  base::FakeClock clock;
  testutil::TestEnv env;
  engine::App app;
  const std::string fp = engine::netFingerprint(env);
};

TEST_F(MemoryTest, AllRulesTogether) {
  setNodes(nodes({"A", "B", "Nerio-R", "C"}), 1);
  {
    base::MutexLock l(app.mu);
    app.stateLocked().Reserve = {"R"};
    app.stateLocked().Observed[fp + "|C"] = Observed{5000, now()};
  }
  // From the selected server round the list, the fast one first, the
  // reserve last.
  EXPECT_EQ(app.orderForConnect(true), (std::vector<int>{3, 1, 0, 2}));

  // The reserve server that last worked here goes first all the same.
  {
    base::MutexLock l(app.mu);
    app.stateLocked().GoodHere[fp] = GoodHere{"Nerio-R", now()};
  }
  // This holds only if the last good server is applied after the reserve rule; the other way
  // round, index 2 would be sent back to the end.
  EXPECT_EQ(app.orderForConnect(true), (std::vector<int>{2, 3, 1, 0}));

  // Three days later both memories have aged out.
  clock.advance(72h);
  // Exactly 72 hours is enough, since both age limits are exclusive. What remains is the circle 1,
  // 2, 3, 0 with the reserve moved last.
  EXPECT_EQ(app.orderForConnect(true), (std::vector<int>{1, 3, 0, 2}));
}

TEST_F(MemoryTest, RulesSwitchedOffByTheSettings) {
  setNodes(nodes({"A", "B", "C"}), 0, R"({"measureOrder":false,"speedOrder":false,"lastGoodHours":0})");
  {
    base::MutexLock l(app.mu);
    app.stateLocked().Observed[fp + "|C"] = Observed{5000, now()};
    app.stateLocked().GoodHere[fp] = GoodHere{"B", now()};
  }
  // With both rules on, C's rate and then B's success would have given 1, 2, 0.
  EXPECT_EQ(app.orderForConnect(true), (std::vector<int>{0, 1, 2}));
}

TEST_F(MemoryTest, MeasuredOrderPutsReachableServersFirst) {
  doubles::Listener live;
  ASSERT_TRUE(live.ok());
  int closedPort = doubles::freePort();
  auto ns = nodes({"refused", "live", "refused-too"});
  ns[0].Port = closedPort;
  ns[1].Port = live.port();
  ns[2].Port = closedPort;
  setNodes(ns, 2, R"({"measureTimeoutMs":1000})");
  // The circle from 2 is 2, 0, 1. Only index 1 gets a time and leads; the two refused ones keep
  // their circular order behind it.
  EXPECT_EQ(app.orderForConnect(true), (std::vector<int>{1, 2, 0}));
  // Measuring switched off for this call: the circular order.
  EXPECT_EQ(app.orderForConnect(false), (std::vector<int>{2, 0, 1}));
}

TEST_F(MemoryTest, OneNodeIsNeverMeasured) {
  // Like a server behind a firewall that drops connection attempts.
  doubles::FullListener silent;
  // If this listener answered, a measurement would finish quickly and the time limit below would
  // prove nothing.
  ASSERT_TRUE(silent.silent()) << "the full listener answers";
  auto ns = nodes({"only"});
  ns[0].Port = silent.port();
  setNodes(ns, 5, R"({"measureTimeoutMs":3000})");
  // Real time is needed here: the injected clock moves only when the test advances it, so it would
  // not show a wait on a socket.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(app.orderForConnect(true), std::vector<int>{0});
  // A measurement would have waited for the silent server's time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(MemoryTest, RememberGoodPrunesOnlyPastThirtyEntries) {
  struct Case {
    const char* name;
    int others;  // entries of other networks already stored
    int old;     // of which this many are older than 30 days
    size_t want;
  };
  // The count includes the entry being added: 30 others make 31, past the threshold, so the 10 old
  // ones go and 21 stay; 29 others make 30 and even the old ones are kept.
  const Case cases[] = {
      {"31 entries: the old ones go", 30, 10, 21},
      {"30 entries: nothing goes", 29, 10, 30},
  };
  for (const auto& c : cases) {
    {
      base::MutexLock l(app.mu);
      app.stateLocked().GoodHere.clear();
      for (int i = 0; i < c.others; ++i) {
        int64_t at = i < c.old ? now() - 30 * 24 * kHour - 1 : now() - 30 * 24 * kHour;  // exactly 30 days stays
        app.stateLocked().GoodHere["net" + std::to_string(i)] = GoodHere{"T", at};
      }
    }
    app.rememberGood("Nerio-Here");
    base::MutexLock l(app.mu);
    EXPECT_EQ(app.stateLocked().GoodHere.size(), c.want) << c.name;
    EXPECT_EQ(app.stateLocked().GoodHere[fp], (GoodHere{"Nerio-Here", now()})) << c.name;
  }
  // Saved with the state.
  auto saved = base::parseJson(testutil::readAll(dir.file("state.json")));
  EXPECT_EQ(saved["goodHere"][fp]["tag"], "Nerio-Here");
}

TEST_F(MemoryTest, BadPeriodLastsTenMinutesFromTheLastMark) {
  EXPECT_FALSE(app.isBad("A"));
  app.markBad("A");
  EXPECT_TRUE(app.isBad("A"));
  EXPECT_FALSE(app.isBad("B"));
  clock.advance(9min);
  app.markBad("A");  // starts again
  // The second mark came at 9 minutes, so this is 18:59 after the first one, whose own period
  // would have ended at 10:00. One second later, at 19:00, the renewed period is over.
  clock.advance(10min - 1s);
  EXPECT_TRUE(app.isBad("A"));
  clock.advance(1s);
  EXPECT_FALSE(app.isBad("A"));
}

TEST_F(MemoryTest, NoReturnIsPerNetwork) {
  EXPECT_FALSE(app.noReturn(fp, "A"));
  {
    base::MutexLock l(app.mu);
    // The bar is held for the pair of network and tag, so changing either one, as the checks below
    // do, finds no bar.
    app.memoryLocked().barReturn(fp, "A");
  }
  EXPECT_TRUE(app.noReturn(fp, "A"));
  EXPECT_FALSE(app.noReturn("other", "A"));
  EXPECT_FALSE(app.noReturn(fp, "B"));
}

}  // namespace
