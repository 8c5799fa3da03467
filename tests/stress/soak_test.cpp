// Five minutes of a whole engine connected through the real core, the
// server in use killed every minute: traffic flows again after every kill,
// and the engine holds on to no descriptors, threads or memory as it goes.
// bench/soak_figures is the hour-long form with the memory figures; here a
// growth of several MB is the sign of a leak, not a missed goal.
#include <gtest/gtest.h>

#include "testutil/channel.h"
#include "testutil/soak.h"

using namespace std::chrono_literals;

TEST(Soak, FiveMinutesWithAServerKilledEveryMinute) {
  ASSERT_TRUE(testutil::eventually(testutil::corePortsFree, 60s)) << "another core holds the ports";
  testutil::SoakOptions opts;
  opts.length = 300s;
  opts.killEvery = 60s;
  opts.sampleEvery = 10s;
  testutil::SoakResult r = testutil::runSoak(opts);
  ASSERT_EQ(r.error, "") << r.journal;
  ASSERT_EQ(r.kills.size(), 4u) << r.journal;
  for (const auto& k : r.kills) EXPECT_GE(k.back, 0) << "no traffic after killing " << k.server << " at " << k.at << " s";

  // A probe or a download check holds a few descriptors and threads for a
  // moment; what a leak leaves is a floor that rises. Compared: the
  // second minute, after the first switch, with the last.
  const double end = static_cast<double>(opts.length.count());
  for (auto field : {&testutil::SoakSample::fds, &testutil::SoakSample::threads}) {
    int early = r.lowest(field, 60, 120), late = r.lowest(field, end - 60);
    ASSERT_GE(early, 0) << r.table();
    EXPECT_LE(late, early + 1) << r.table();
    EXPECT_LE(r.highest(field, 60), early + 16) << r.table();
  }
  EXPECT_LE(r.growthKb(60, /*privateMemory=*/true), 4096) << r.table();
  int silent = 0;
  for (const auto& s : r.samples) silent += s.traffic ? 0 : 1;
  EXPECT_LE(silent, 2) << r.table() << r.journal;
}
