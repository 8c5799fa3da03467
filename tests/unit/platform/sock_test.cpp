// The small socket checks of the platform layer, the same on every system
// but for the system's own wording of an error.
#include "platform/sock.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "doubles/core/loopback.h"
#include "platform/env.h"

using namespace nerio;

TEST(ProbeListen, AFreePortABusyPortAndNoAddress) {
  platform::initProcess();
  int port = doubles::freePort();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(platform::probeListen("127.0.0.1", port));
  auto held = doubles::listenTcp("127.0.0.1", port);
  ASSERT_TRUE(held.ok()) << held.err.str();
  base::Error busy = platform::probeListen("127.0.0.1", port);
  ASSERT_TRUE(busy);
  EXPECT_TRUE(base::startsWith(busy.str(), base::format("listen tcp 127.0.0.1:%d: bind: ", port))) << busy.str();
  doubles::closeSocket(held.val);
  // The same rules on every system: no short, zero-padded or prefixed forms.
  for (const char* bad : {"", "localhost", "127.0.0.256", "0x7f.1", "127.0.0.1 ", "127.1", "0127.0.0.1", "127.0.0.1/8",
                          "::1%lo"}) {
    base::Error e = platform::probeListen(bad, port);
    EXPECT_EQ(e.str(), base::format("listen tcp %s:%d: not an IP address", bad, port)) << bad;
  }
}

TEST(ProbeUdp, LiteralsOnlyAndNothingSent) {
  platform::initProcess();
  EXPECT_FALSE(platform::probeUdp("127.0.0.1", 53));
  EXPECT_FALSE(platform::probeUdp("::1", 53));
  EXPECT_EQ(platform::probeUdp("dns.example", 53).str(), "dial udp dns.example:53: not an IP address");
}
