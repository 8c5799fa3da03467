#include "engine/server_memory.h"

#include <gtest/gtest.h>

#include "acct/remote.h"

namespace {

using namespace nerio;
using namespace std::chrono_literals;
using engine::ServerMemory;

const base::SteadyPoint kT0 = base::SteadyPoint(100h);

TEST(ServerMemoryTest, ABadPeriodLastsTenMinutesAndIsRestartedByANewMark) {
  ServerMemory m;
  EXPECT_FALSE(m.bad("A", kT0));
  m.markBad("A", kT0);
  EXPECT_TRUE(m.bad("A", kT0 + 599s));
  EXPECT_FALSE(m.bad("A", kT0 + 600s));
  EXPECT_FALSE(m.bad("B", kT0 + 1s)) << "one server's period is its own";
  m.markBad("A", kT0 + 300s);
  EXPECT_TRUE(m.bad("A", kT0 + 899s));
  m.forgiveAll();
  EXPECT_FALSE(m.bad("A", kT0 + 1s));
}

// Leaving the server returned to from a reserve server bars further returns
// to it on that network only when it failed within reserveReturnBadSec;
// either way the return is forgotten, so a later leave bars nothing.
TEST(ServerMemoryTest, LeavingAServerReturnedToBarsItOnThatNetworkWhenSoon) {
  struct Case {
    const char* name;
    const char* left;
    base::Duration after;
    bool barred;
  };
  const Case cases[] = {
      {"failed soon", "A", 599s, true},
      {"held long enough", "A", 600s, false},
      {"another server left", "B", 1s, false},
  };
  const acct::Remote remote;
  for (const auto& c : cases) {
    ServerMemory m;
    m.returned("A", kT0);
    EXPECT_EQ(m.returnedTo(), "A") << c.name;
    m.leaving(c.left, "home", kT0 + c.after, remote);
    EXPECT_EQ(m.returnBarred("home", c.left), c.barred) << c.name;
    EXPECT_FALSE(m.returnBarred("away", c.left)) << c.name << ": a bar is one network's";
    EXPECT_EQ(m.returnedTo(), "") << c.name;
    m.leaving("A", "home", kT0 + c.after + 1s, remote);
    EXPECT_EQ(m.returnBarred("home", "A"), c.barred) << c.name << ": a forgotten return bars nothing more";
  }
}

}  // namespace
