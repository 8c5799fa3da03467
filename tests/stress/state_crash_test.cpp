// The engine killed at random moments while it saves its record: the next
// start always finds a whole "state.json" (the record before or the new
// one) and takes it. bench/state_crash_figures runs the long form.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "testutil/kill_rounds.h"

TEST(StateCrash, FiftyKillsLeaveAWholeRecordEveryTime) {
  testutil::KillRounds r = testutil::killRounds(50, 20261217);
  EXPECT_EQ(r.rounds, 50) << nerio::base::join(r.faults, "\n");
  EXPECT_EQ(r.corrupt, 0) << nerio::base::join(r.faults, "\n");
  EXPECT_EQ(r.lost, 0) << nerio::base::join(r.faults, "\n");
  EXPECT_EQ(r.tmpTaken, 0) << nerio::base::join(r.faults, "\n");
  // The kills fell while records were being written, not only between.
  EXPECT_GT(r.saved, 10);
}
