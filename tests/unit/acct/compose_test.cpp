/*
 * Checks how the list of offered servers is put together from the subscription's nodes, the
 * channel list's templates and the built-in servers. Subscription nodes come before those from
 * templates, repeated addresses and withdrawn hosts are dropped, and nodes with a reserve tag move
 * to the end. The built-in servers appear only when the other two sources give nothing.
 */
#include <gtest/gtest.h>

#include "acct/channels.h"
#include "base/settings.h"

using namespace nerio;

namespace {

// The UUID "u" differs from kKey, so a node made from a template can be told from a subscription
// node.
chans::Node node(const std::string& tag, const std::string& host, int64_t port = 443) {
  chans::Node n;
  n.Tag = tag;
  n.Host = host;
  n.Port = port;
  n.UUID = "u";
  return n;
}

std::vector<std::string> tags(const std::vector<chans::Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Tag);
  return out;
}

const std::string kKey = "00000000-0000-4000-8000-000000000000";

}  // namespace

// A reserve tag matches the whole tag or its end after a hyphen. An empty reserve tag matches
// nothing, not even an empty tag.
TEST(IsReserve, Table) {
  struct Case {
    std::string tag;
    std::vector<std::string> reserve;
    bool want;
  } cases[] = {
      {"RU-WL", {"RU-WL"}, true},
      {"Nerio-RU-WL", {"RU-WL"}, true},
      {"X-RU-WL", {"RU-WL"}, true},
      {"RU-WL-2", {"RU-WL"}, false},  // only begins with it
      {"XRU-WL", {"RU-WL"}, false},   // no hyphen before it
      {"", {""}, false},
      {"anything", {"", "other"}, false},
      {"a", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(acct::IsReserve(c.tag, c.reserve), c.want) << c.tag;
}

TEST(Compose, SubscriptionFirstDuplicatesDroppedReserveLast) {
  acct::Channels ch;
  ch.Templates = {"vless://__KEY__@h1:443?type=ws#from-list", "vless://__KEY__@h5:443?type=ws#Nerio-RU-WL",
                  "vless://__KEY__@h6:443#plain"};
  ch.Reserve = {"RU-WL"};
  // Host and port together identify a server: "s2dup" repeats h2:443 and goes, while "s2other" on
  // h2:8443 stays. "RU-WL" comes first here, yet ends up behind "plain".
  std::vector<chans::Node> sub = {node("RU-WL", "h0"), node("s1", "h1"), node("s2", "h2"), node("s2dup", "h2"),
                                  node("s2other", "h2", 8443)};
  auto out = acct::Compose(sub, ch, kKey);
  // h1:443 from the list is a duplicate of the subscription's node.
  EXPECT_EQ(tags(out), (std::vector<std::string>{"s1", "s2", "s2other", "plain", "RU-WL", "Nerio-RU-WL"}));
  for (const auto& n : out) {
    if (n.Tag == "plain") {
      EXPECT_EQ(n.UUID, kKey);
    }
  }
}

TEST(Compose, BuiltinServersOnlyWhenNothingElse) {
  auto builtin = acct::Compose({}, std::nullopt, kKey);
  EXPECT_EQ(builtin, chans::BuiltinNodes(kKey));
  EXPECT_FALSE(builtin.empty());
  auto withSub = acct::Compose({node("s", "h")}, std::nullopt, kKey);
  EXPECT_EQ(tags(withSub), std::vector<std::string>{"s"});
  // Without a channel list the reserve tag is "RU-WL".
  auto reserve = acct::Compose({node("x-RU-WL", "r"), node("s", "h")}, std::nullopt, kKey);
  EXPECT_EQ(tags(reserve), (std::vector<std::string>{"s", "x-RU-WL"}));
}

TEST(Compose, WithdrawnServersNeverOffered) {
  // Taken from the settings, which must list at least one withdrawn host. Both sources offer it
  // below, and both entries must go.
  const std::string retired = base::settings().retiredHosts.begin()->first;
  acct::Channels ch;
  ch.Templates = {"vless://__KEY__@" + retired + ":443#gone"};
  auto out = acct::Compose({node("old", retired), node("ok", "h")}, ch, kKey);
  EXPECT_EQ(tags(out), std::vector<std::string>{"ok"});
}
