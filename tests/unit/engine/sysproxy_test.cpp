// The system proxy through the shipped "reg" command lines and output
// parsing, against the registry stand-in first on PATH.
#include "engine/sysproxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "doubles/reg/reg_double.h"
#include "platform/process.h"
#include "testutil/testutil.h"

using namespace nerio;
using doubles::kInternetSettings;

namespace {

class SysProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(symlink(doubles::regStandInPath().c_str(), bin.file("reg").c_str()), 0);
    const char* p = std::getenv("PATH");
    // Copied into a string at once, because the setenv below may invalidate the pointer that
    // getenv returned.
    oldPath = p ? p : "/usr/bin:/bin";
    setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
    setenv(doubles::kRegFileEnv, regFile().c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv(doubles::kRegFileEnv);
  }
  std::string regFile() const { return dir.file("registry.json"); }
  // Reads the registry file directly, not through reg or the engine's parser, so a mistake in
  // those cannot hide itself.
  std::optional<std::string> value(const std::string& name) {
    return doubles::regFileValue(regFile(), kInternetSettings, name);
  }
  platform::ToolResult reg(const std::vector<std::string>& args) { return platform::runTool("reg", args); }

  testutil::TempDir bin, dir;
  std::string oldPath;
};

TEST_F(SysProxyTest, OnThenOffKeepsTheAddressAndBypassList) {
  // A disconnect before anything was ever set still writes the switch.
  engine::clearSystemProxy();
  EXPECT_EQ(value("ProxyEnable"), "0x0");
  // Switching off writes ProxyEnable alone and does not create an address that was never there.
  EXPECT_EQ(value("ProxyServer"), std::nullopt);

  engine::setSystemProxy("127.0.0.1:10809");
  EXPECT_EQ(value("ProxyServer"), "127.0.0.1:10809");
  EXPECT_EQ(value("ProxyOverride"), engine::kProxyBypass);
  // Pins the length of the bypass list, so a change to it, even an accidental one, has to be made
  // here too.
  EXPECT_EQ(std::string(engine::kProxyBypass).size(), 182u);
  EXPECT_EQ(value("ProxyEnable"), "0x1");
  EXPECT_EQ(engine::currentProxy(), "127.0.0.1:10809");

  engine::clearSystemProxy();
  EXPECT_EQ(value("ProxyEnable"), "0x0");
  // The address outlives the switch-off. This is why clearStaleProxy and readers of ProxyServer
  // cannot take a present address to mean that the proxy is on.
  EXPECT_EQ(value("ProxyServer"), "127.0.0.1:10809");
  EXPECT_EQ(value("ProxyOverride"), engine::kProxyBypass);
}

TEST_F(SysProxyTest, StaleProxyOfOursIsSwitchedOffAndTheUsersIsLeftAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> server;
    std::string enableAfter;
  };
  const Case cases[] = {
      {"ours, left by a crashed run", "127.0.0.1:10809", "0x0"},
      {"the user's own proxy", "10.0.0.1:3128", "0x1"},
      {"ours on another port", "127.0.0.1:10810", "0x1"},
      {"an empty address", "", "0x1"},
      {"no address at all", std::nullopt, "0x1"},
  };
  for (const auto& c : cases) {
    // Removes the registry of the previous case. Otherwise the case without an address would still
    // find the one written before it.
    std::remove(regFile().c_str());
    // An empty address is written as an empty value, while nullopt writes none; both must leave
    // the switch alone.
    if (c.server) reg({"add", kInternetSettings, "/v", "ProxyServer", "/t", "REG_SZ", "/d", *c.server, "/f"});
    reg({"add", kInternetSettings, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"});
    engine::clearStaleProxy("127.0.0.1:10809");
    EXPECT_EQ(value("ProxyEnable"), c.enableAfter) << c.name;
    EXPECT_EQ(value("ProxyServer"), c.server) << c.name;
  }
}

TEST_F(SysProxyTest, NoRegToolReadsAsNoProxy) {
  // PATH now names a directory without a reg in it, so starting the tool fails. TearDown puts the
  // old PATH back.
  setenv("PATH", dir.path().c_str(), 1);
  EXPECT_EQ(engine::regQuery({kInternetSettings, "/v", "ProxyServer"}), "");
  EXPECT_EQ(engine::currentProxy(), "");
  // The empty reading matches "", and switching off through a missing tool
  // does nothing.
  engine::clearStaleProxy("");
  engine::setSystemProxy("127.0.0.1:10809");
  EXPECT_FALSE(testutil::exists(regFile()));
}

TEST_F(SysProxyTest, QueryAnswersInTheWindowsLayout) {
  reg({"add", kInternetSettings, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "127.0.0.1:10809", "/f"});
  reg({"add", kInternetSettings, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"});
  auto r = reg({"query", kInternetSettings, "/v", "ProxyServer"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output,
            "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n"
            "    ProxyServer    REG_SZ    127.0.0.1:10809\r\n\r\n");
  // Value names are matched without regard to case, and the answer prints the name as it was
  // stored. The DWORD was added as 1 and is printed as 0x1.
  r = reg({"query", kInternetSettings, "/v", "proxyenable"});
  EXPECT_EQ(r.output,
            "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n"
            "    ProxyEnable    REG_DWORD    0x1\r\n\r\n");
  r = reg({"query", kInternetSettings, "/v", "AutoConfigURL"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "ERROR: The system was unable to find the specified registry key or value.\r\n");
  // The tool prints its error on the output that is captured, so regQuery must go by the exit code
  // or the error text would pass for an answer.
  EXPECT_EQ(engine::regQuery({kInternetSettings, "/v", "AutoConfigURL"}), "");
}

TEST_F(SysProxyTest, StandInRefusesBadCommandsAndKeepsItsFile) {
  reg({"add", kInternetSettings, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "keep", "/f"});
  std::string before = testutil::readAll(regFile());
  // Each of these must fail with exit code 1 and leave the file as it is. 0x100000000 is one more
  // than a 32-bit DWORD can hold, and the add without /f is refused because ProxyServer already
  // exists.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate", kInternetSettings},
      {"add"},
      {"add", "HKXX\\Software", "/v", "A", "/d", "1", "/f"},
      {"add", kInternetSettings, "/v"},
      {"add", kInternetSettings, "/v", "", "/d", "x", "/f"},
      {"add", kInternetSettings, "/v", "A", "/t", "REG_DWORD", "/d", "0x100000000", "/f"},
      {"add", kInternetSettings, "/v", "A", "/t", "REG_DWORD", "/d", "12abc", "/f"},
      {"add", kInternetSettings, "/v", "A", "/t", "REG_WHAT", "/d", "1", "/f"},
      {"add", kInternetSettings, "/v", "ProxyServer", "/d", "overwritten without /f"},
      {"add", kInternetSettings, "bare-word"},
      {"query", kInternetSettings, "/v", "ProxyServer", "/d", "x"},
      {"query", "HKCU\\Software\\Nowhere"},
      {"delete", kInternetSettings, "/v", "ProxyServer"},
  };
  for (const auto& args : bad) {
    auto r = reg(args);
    EXPECT_EQ(r.exitCode, 1) << (args.empty() ? "" : args[0]) << " " << r.output;
    // rfind with position 0 can match at the start only, so this is a test for the prefix.
    EXPECT_EQ(r.output.rfind("ERROR: ", 0), 0u) << r.output;
  }
  // Compares the file byte for byte, so a refused command may not even rewrite it with the same
  // values.
  EXPECT_EQ(testutil::readAll(regFile()), before);

  // A registry file that is not JSON is reported, not replaced.
  testutil::writeAll(regFile(), "{not json");
  auto r = reg({"add", kInternetSettings, "/v", "A", "/d", "1", "/f"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(testutil::readAll(regFile()), "{not json");
  // The failing query reads as no proxy, the same as when the value is absent.
  EXPECT_EQ(engine::currentProxy(), "");
}

// regValue splits a line at blanks and takes the last field of the first line that has the name
// and more than two fields. "ProxyServer REG_SZ a b c" therefore gives "c", and an empty value,
// which leaves two fields, gives "".
TEST(RegValueTest, PicksTheValueOutOfQueryOutput) {
  const std::string head = "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n";
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  // The noise row gives its length of 19 because it starts with a NUL. Its first field merely
  // contains the name between other bytes, and that is enough for a match; the last field is the
  // byte 3.
  const Case cases[] = {
      {"Windows layout", head + "    ProxyServer    REG_SZ    127.0.0.1:10809\r\n\r\n", "127.0.0.1:10809"},
      {"LF only", "\nKEY\n    ProxyServer    REG_SZ    1.2.3.4:80\n", "1.2.3.4:80"},
      {"tabs", "\tProxyServer\tREG_SZ\t1.2.3.4:80", "1.2.3.4:80"},
      {"an empty value: two fields", head + "    ProxyServer    REG_SZ    \r\n\r\n", ""},
      {"a value with spaces gives its last word", head + "    ProxyServer    REG_SZ    a b c\r\n", "c"},
      {"the first line with more than two fields wins",
       head + "    ProxyServer    REG_SZ\r\n    ProxyServer    REG_SZ    second\r\n", "second"},
      {"no such name", head + "    ProxyEnable    REG_DWORD    0x1\r\n", ""},
      {"empty output", "", ""},
      {"only line ends", "\r\n\r\n\n\n", ""},
      {"binary noise", std::string("\0\xff\xfeProxyServer\x01 \x02 \x03", 19), "\x03"},
      {"a very long line", "ProxyServer REG_SZ " + std::string(100000, 'x'), std::string(100000, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::regValue(c.output, "ProxyServer"), c.want) << c.name;
}

}  // namespace
