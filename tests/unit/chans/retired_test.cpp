/*
 * Checks how the built-in links become nodes: BuiltinNodes puts the caller's key in place of
 * __KEY__, parses each link, and leaves out those that fail to parse or whose host is retired.
 * DropRetired applies the host filter to a given list, and isRetired answers for one host. The
 * links and the retired hosts come from the process-wide settings, so the tests that need a
 * different table replace those settings and the fixture puts the defaults back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/settings.h"
#include "chans/channels.h"

namespace nerio::chans {
namespace {

std::vector<std::string> tags(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Tag);
  return out;
}

std::vector<std::string> hosts(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Host);
  return out;
}

// Restores the compiled-in settings after a test that replaces them.
class BuiltinNodesTest : public ::testing::Test {
 protected:
  // GoogleTest runs this even after a failed ASSERT, so a test that stops early does not pass its
  // own table on to the next one.
  void TearDown() override { base::setSettings(base::defaultSettings()); }
};

TEST_F(BuiltinNodesTest, DefaultTableWithoutTheRetiredServer) {
  const auto& s = base::settings();
  ASSERT_EQ(s.builtinLinks.size(), 10u);
  ASSERT_EQ(s.retiredHosts.size(), 7u);
  ASSERT_TRUE(isRetired("198.51.100.40"));

  auto nodes = BuiltinNodes("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  // Five servers over two transports, less both entries of the retired one.
  EXPECT_EQ(tags(nodes), (std::vector<std::string>{"Nerio-DE-1", "Nerio-NL-1", "Nerio-FI-1", "Nerio-LV-1",
                                                   "Nerio-DE-1-R", "Nerio-NL-1-R", "Nerio-FI-1-R", "Nerio-LV-1-R"}));
  for (const auto& n : nodes) EXPECT_NE(n.Host, "198.51.100.40");

  // Stops here on a short list, since indexes 0 and 4 are read below.
  ASSERT_EQ(nodes.size(), 8u);
  const Node& x = nodes[0];
  EXPECT_EQ(x.UUID, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  EXPECT_EQ(x.Host, "192.0.2.10");
  EXPECT_EQ(x.Port, 443);
  EXPECT_EQ(x.Net, "xhttp");
  EXPECT_EQ(x.Path, "/stream");
  EXPECT_EQ(x.Mode, "packet-up");
  EXPECT_EQ(x.Security, "reality");
  EXPECT_EQ(x.PBK.size(), 43u);
  EXPECT_EQ(x.SID.size(), 16u);
  EXPECT_EQ(x.Flow, "");
  // The raw entries follow the four xhttp ones that remain, so index 4 is the server of index 0
  // over the other transport.
  const Node& r = nodes[4];
  EXPECT_EQ(r.Host, x.Host);
  EXPECT_EQ(r.Port, 2096);
  EXPECT_EQ(r.Net, "raw");
  EXPECT_EQ(r.Flow, "xtls-rprx-vision");
  EXPECT_EQ(r.Path, "");
  EXPECT_EQ(r.Mode, "");
  EXPECT_EQ(r.SNI, x.SNI);
  EXPECT_EQ(r.PBK, x.PBK);
  EXPECT_EQ(r.SID, x.SID);
}

TEST_F(BuiltinNodesTest, EmptyKeyGivesNothing) { EXPECT_TRUE(BuiltinNodes("").empty()); }

TEST_F(BuiltinNodesTest, KeyReplacedEverywhereAndBadEntriesDropped) {
  base::Settings s = base::defaultSettings();
  // The first link holds __KEY__ twice. Replacing only the first would leave the SNI as
  // "__KEY__.cover" where "k1.cover" is expected.
  s.builtinLinks = {
      "vless://__KEY__@a.example?sni=__KEY__.cover#A",
      "vless://__KEY__@b.example:bad#B",  // rejected: port with letters
      "vless://__KEY__@192.0.2.99#C",     // retired below
      "vless://__KEY__@c.example?security=reality#D",  // rejected: no public key
      "vless://__KEY__@d.example#E",
  };
  s.retiredHosts = {{"192.0.2.99", "XX-1, Example"}};
  base::setSettings(s);

  auto nodes = BuiltinNodes("k1");
  EXPECT_EQ(tags(nodes), (std::vector<std::string>{"A", "E"}));
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].UUID, "k1");
  EXPECT_EQ(nodes[0].SNI, "k1.cover");

  // With no retired hosts C comes back, so its host alone had kept it out, while B and D still
  // fail to parse. It also shows that BuiltinNodes reads the settings again on a later call.
  s.retiredHosts.clear();
  base::setSettings(s);
  EXPECT_EQ(tags(BuiltinNodes("k1")), (std::vector<std::string>{"A", "C", "E"}));
}

TEST(DropRetired, KeepsOrderAndDropsEveryRetiredNode) {
  auto node = [](std::string tag, std::string host) {
    Node n;
    n.Tag = std::move(tag);
    n.Host = std::move(host);
    return n;
  };
  std::vector<Node> in = {
      node("a", "192.0.2.10"),   node("b", "198.51.100.40"), node("c", "198.51.100.4"),
      node("d", "203.0.113.61"), node("e", "198.51.100.40 "), node("f", "198.51.100.40"),
      node("g", "example.com"),
  };
  auto out = DropRetired(in);
  EXPECT_EQ(tags(out), (std::vector<std::string>{"a", "c", "e", "g"}));
  EXPECT_EQ(hosts(out), (std::vector<std::string>{"192.0.2.10", "198.51.100.4", "198.51.100.40 ", "example.com"}));
  EXPECT_TRUE(DropRetired({}).empty());
}

TEST(DropRetired, MembershipIsExact) {
  EXPECT_TRUE(isRetired("203.0.113.66"));
  EXPECT_FALSE(isRetired("203.0.113.6"));
  EXPECT_FALSE(isRetired(""));
  EXPECT_FALSE(isRetired("SE-1"));
}

}  // namespace
}  // namespace nerio::chans
