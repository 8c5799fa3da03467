// The engine against a hostile service's server: garbage, a 2 MiB body, a
// body that never ends, an answer held open, one that drips a byte a
// second, a certificate for another name, a redirect to plain HTTP, a
// channel list with a bad signature and one older than the stored. For
// each, while the engine checks a code or refreshes: "/api/state" answers
// throughout, the stored record stays as it was, the user reads the error
// the failure calls for, and the exchange ends (through the client's own
// time-outs where the server would wait for ever; they are shortened here
// by the acctTimeScale setting). bench/hostile_figures measures the
// answer times and the time to give up.
#include <gtest/gtest.h>

#include "testutil/hostile.h"

using namespace std::chrono_literals;
using testutil::HostileStep;

namespace {

// The product's limits of 10 to 20 s become 1 to 2 s: short enough for a
// test, long enough for a TLS handshake of a sanitizer build on a busy
// machine.
constexpr double kTimeScale = 0.1;

TEST(Hostile, TheEngineKeepsItsRecordAndItsApiUnderAHostileServer) {
  testutil::HostileRig rig(kTimeScale);
  ASSERT_TRUE(rig.ok()) << rig.error();
  const nerio::base::Json stored = rig.storedRecord();
  const std::string servers = "Серверов: " + std::to_string(rig.storedServers());
  ASSERT_EQ(rig.storedServers(), 5u);

  for (const auto& c : testutil::hostileCases()) {
    SCOPED_TRACE(c.name);
    // A generous deadline per poll: the 50 ms goal is the benchmark's.
    testutil::HostileExchange x = rig.run(c, 25ms, 1s);

    ASSERT_TRUE(x.answered) << "the route did not answer";
    EXPECT_EQ(x.failedPolls, 0) << "of " << x.pollMs.size() << " polls";
    EXPECT_FALSE(x.pollMs.empty());
    if (x.tookMs > 300) {
      EXPECT_EQ(x.busySeen, c.step == HostileStep::Verify ? "Проверяем код…" : "Обновляем серверы…")
          << "the polls ran while the exchange did";
    }

    EXPECT_EQ(x.answer.value("error", "?"), c.error);
    EXPECT_EQ(nerio::base::parseJson(testutil::apiCall(rig.port(), "GET", "/api/state").body).value("error", "?"),
              c.error)
        << "the page shows the same";
    EXPECT_EQ(x.answer.value("busy", "?"), "");
    EXPECT_EQ(x.answer.value("key", ""), stored.value("key", "")) << "still signed in with the stored key";
    if (c.step == HostileStep::Verify) {
      EXPECT_EQ(x.answer.value("step", ""), "code") << "the code can be tried again";
    } else {
      EXPECT_EQ(x.answer.value("note", ""), servers);
    }
    EXPECT_EQ(rig.recordNow(), stored) << "the record on disk is what was stored";
    int plain = 0;
    for (const auto& r : rig.env().svc.requests()) plain += r.plain ? 1 : 0;
    EXPECT_EQ(plain, 0) << "requests that went out over plain HTTP";

    if (c.productGiveUpMs > 0) {
      EXPECT_GE(x.tookMs, 0.9 * kTimeScale * static_cast<double>(c.productGiveUpMs))
          << "given up through the client's time-outs";
    }
    // A body the client cuts at 1 MiB costs the engine a few of them (a
    // sanitizer build keeps freed memory a while); an endless one read
    // without a cap for its time-out would be gigabytes.
    EXPECT_LT(x.rssPeakKb - x.rssBeforeKb, 128 * 1024) << "resident memory grew from " << x.rssBeforeKb << " kB";
  }

  // The same answers, whole and in order, are taken: the cases above kept
  // the record because the server was hostile, not because it said nothing
  // new.
  rig.env().svc.calm();
  rig.scriptTempting();
  auto r = testutil::apiCall(rig.port(), "POST", "/api/refresh", "", 30s);
  ASSERT_EQ(r.code, 200);
  nerio::base::Json now = rig.recordNow();
  EXPECT_NE(now.value("key", ""), stored.value("key", ""));
  EXPECT_EQ(now.value("listVer", 0), 9);
}

}  // namespace
