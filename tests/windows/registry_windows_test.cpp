// The registry through Windows' own "reg" tool (Wine's here): the system
// proxy's values written and read back from the tool's real output, and the
// time zone by the registry's name for it and the local time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "engine/sync.h"
#include "engine/sysproxy.h"
#include "platform/env.h"
#include "platform/localtime.h"
#include "platform/process.h"
#include "testutil/testutil.h"

using namespace nerio;

namespace {

const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string query(const std::string& name) { return engine::regQuery({kKey, "/v", name}); }

// The prefix is shared by every test of the build: the proxy values are
// removed before and after.
class SystemProxy : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : {"ProxyServer", "ProxyOverride", "ProxyEnable"})
      platform::runTool("reg", {"delete", kKey, "/v", v, "/f"});
  }
};

}  // namespace

TEST_F(SystemProxy, TheToolsOwnOutputIsReadBack) {
  engine::setSystemProxy("127.0.0.1:10809");
  std::string out = query("ProxyServer");
  // Windows' layout: a blank first line, the key, the value line indented
  // by four spaces, fields apart by four spaces, CRLF line ends.
  EXPECT_TRUE(base::startsWith(out, "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
                                    "Settings\r\n    ProxyServer    REG_SZ    127.0.0.1:10809\r\n"))
      << out;
  EXPECT_EQ(engine::currentProxy(), "127.0.0.1:10809");
  EXPECT_EQ(engine::regValue(query("ProxyOverride"), "ProxyOverride"), engine::kProxyBypass);
  EXPECT_EQ(engine::regValue(query("ProxyEnable"), "ProxyEnable"), "0x1");

  engine::clearSystemProxy();
  EXPECT_EQ(engine::regValue(query("ProxyEnable"), "ProxyEnable"), "0x0");
  // Switching off leaves the address and the bypass list.
  EXPECT_EQ(engine::currentProxy(), "127.0.0.1:10809");
  EXPECT_EQ(engine::regValue(query("ProxyOverride"), "ProxyOverride"), engine::kProxyBypass);
}

TEST_F(SystemProxy, OnlyOurOwnStaleProxyIsCleared) {
  engine::setSystemProxy("10.1.1.1:3128");
  engine::clearStaleProxy("127.0.0.1:10809");
  EXPECT_EQ(engine::regValue(query("ProxyEnable"), "ProxyEnable"), "0x1") << "the user's own proxy stays";
  engine::setSystemProxy("127.0.0.1:10809");
  engine::clearStaleProxy("127.0.0.1:10809");
  EXPECT_EQ(engine::regValue(query("ProxyEnable"), "ProxyEnable"), "0x0");
}

TEST_F(SystemProxy, AnEmptyOrMissingValueReadsAsNoProxy) {
  EXPECT_EQ(engine::currentProxy(), "");
  EXPECT_EQ(query("ProxyServer"), "") << "reg fails on a missing value: no output is taken";
  platform::runTool("reg", {"add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "", "/f"});
  EXPECT_EQ(engine::currentProxy(), "");
}

// Wine takes the time zone of a program from the TZ it was started with and
// names it by the zone's offsets, not by its city (Europe/Moscow reads as
// "Arab Standard Time"), so each case runs as a CTest entry of its own under
// its TZ, with the name Wine gives: NERIO_TZ_CASE holds the zone expected
// from that name and the local times of two moments, winter and summer.
TEST(TimeZone, TheRegistrysNameAndTheLocalTime) {
  std::string c = platform::env("NERIO_TZ_CASE");
  if (c.empty()) GTEST_SKIP() << "run by the time-zone entries of CTest, each under its own TZ";
  std::vector<std::string> want = base::split(c, "|");
  ASSERT_EQ(want.size(), 3u) << c;
  EXPECT_EQ(engine::windowsTimeZone(), want[0]) << "TZ=" << platform::env("TZ");
  std::vector<std::string> got;
  for (int64_t t : {1700000000LL, 1720000000LL}) {
    platform::LocalTime lt = platform::localTime(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d %ld", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                  lt.second, lt.utcOffset);
    got.push_back(buf);
  }
  EXPECT_EQ(got[0], want[1]) << "winter, TZ=" << platform::env("TZ");
  EXPECT_EQ(got[1], want[2]) << "summer, TZ=" << platform::env("TZ");
}
