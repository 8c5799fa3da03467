/*
 * Checks how a standby server is chosen for a connection and how routing rules are rewritten to
 * use it. An install id is hashed to a number from 0 to 99, and the id is in the group when that
 * number is below the configured share. The fixture fills an App's state with an id, a server list
 * and reserve tags, then asks failoverBackup for a server. That call reads state guarded by
 * app.mu, so the lock is held both while filling and while asking.
 */
#include <gtest/gtest.h>

#include "acct/remote.h"
#include "engine/app.h"
#include "engine/failover.h"
#include "engine/reserve.h"
#include "testutil/testutil.h"

using nerio::acct::ParseRemote;
using nerio::base::Json;
using nerio::base::MutexLock;
using nerio::chans::Node;
using nerio::engine::App;
using nerio::engine::failoverRules;
using nerio::engine::inFailoverCohort;
using nerio::engine::isReserveTag;

namespace {

TEST(FailoverCohort, AnchorHashes) {
  // "A" hashes to 65: in the group exactly from a share of 66.
  EXPECT_FALSE(inFailoverCohort("A", 65));
  EXPECT_TRUE(inFailoverCohort("A", 66));
  // 184151 % 100 == 51: in the group from a share of 52.
  EXPECT_FALSE(inFailoverCohort("win-0123456789abcdef", 51));
  EXPECT_TRUE(inFailoverCohort("win-0123456789abcdef", 52));
}

TEST(FailoverCohort, ShareBoundsAndEmptyId) {
  // An empty id stays out even at 100 and INT64_MAX, so an install without an id can't be drawn in
  // by a full share.
  for (int64_t share : {int64_t{-5}, int64_t{0}, int64_t{1}, int64_t{50}, int64_t{99}, int64_t{100}, INT64_MAX})
    EXPECT_FALSE(inFailoverCohort("", share)) << share;
  EXPECT_FALSE(inFailoverCohort("A", 0));
  EXPECT_FALSE(inFailoverCohort("A", -1));
  EXPECT_TRUE(inFailoverCohort("A", 100));
  // "a" hashes to 97; a share of 99 still asks the hash, above it never.
  EXPECT_TRUE(inFailoverCohort("a", 98));
  EXPECT_FALSE(inFailoverCohort("a", 97));
}

TEST(FailoverCohort, HashesUtf16CodeUnits) {
  // "é" is one UTF-16 unit, 0xE9 = 233 → 33: out at 33, in at 34; its two
  // UTF-8 bytes would hash differently.
  EXPECT_FALSE(inFailoverCohort("\xC3\xA9", 33));
  EXPECT_TRUE(inFailoverCohort("\xC3\xA9", 34));
  // U+1F600 is the surrogate pair D83D DE00:
  // (0xD83D * 31 + 0xDE00) % 1000003 = 1716067 + 56832 - 1000003 = 772896.
  EXPECT_FALSE(inFailoverCohort("\xF0\x9F\x98\x80", 96));
  EXPECT_TRUE(inFailoverCohort("\xF0\x9F\x98\x80", 97));
  // A stray byte counts as U+FFFD: 65533 → 33.
  EXPECT_FALSE(inFailoverCohort("\xFF", 33));
  EXPECT_TRUE(inFailoverCohort("\xFF", 34));
}

// Rules are rewritten in place and keep their order; the tcp,udp catch-all goes last, where it
// can't shadow the direct, block and dns-out rules above it. A rewritten rule loses outboundTag
// and gains balancerTag. An empty list still gets the catch-all.
TEST(FailoverRules, RewritesProxyRulesAndAppendsCatchAll) {
  Json rules = Json::parse(R"([
    {"type": "field", "ip": ["1.2.3.4"], "outboundTag": "direct"},
    {"type": "field", "domain": ["full:x.example"], "outboundTag": "proxy"},
    {"type": "field", "network": "udp", "outboundTag": "block"},
    {"type": "field", "port": "53", "outboundTag": "dns-out"}
  ])");
  Json want = Json::parse(R"([
    {"type": "field", "ip": ["1.2.3.4"], "outboundTag": "direct"},
    {"type": "field", "domain": ["full:x.example"], "balancerTag": "main-or-reserve"},
    {"type": "field", "network": "udp", "outboundTag": "block"},
    {"type": "field", "port": "53", "outboundTag": "dns-out"},
    {"type": "field", "network": "tcp,udp", "balancerTag": "main-or-reserve"}
  ])");
  EXPECT_EQ(failoverRules(rules), want);
  EXPECT_EQ(failoverRules(Json::array()), Json::parse(R"([{"type": "field", "network": "tcp,udp",
                                                           "balancerTag": "main-or-reserve"}])"));
}

// The prefix is dropped from the tag and the list entry, then the whole rest is compared:
// "RU-WL-2" and "RU" don't match "RU-WL", and a lower-case "nerio-" is not taken as the prefix.
TEST(ReserveTag, IgnoresTheNerioPrefixOnBothSides) {
  struct Case {
    const char* tag;
    std::vector<std::string> list;
    bool want;
  } cases[] = {
      {"Nerio-RU-WL", {"RU-WL"}, true},   {"RU-WL", {"Nerio-RU-WL"}, true}, {"Nerio-RU-WL", {"Nerio-RU-WL"}, true},
      {"Nerio-RU-WL-2", {"RU-WL"}, false}, {"RU", {"RU-WL"}, false},         {"nerio-RU-WL", {"RU-WL"}, false},
      {"X", {}, false},                    {"X", {"Y", "X"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(isReserveTag(c.tag, c.list), c.want) << c.tag;
}

// Servers differ just in tag, host and transport, the fields these tests expect to decide the
// choice.
Node server(const std::string& tag, const std::string& host, const std::string& net) {
  Node n;
  n.Tag = tag;
  n.Host = host;
  n.Port = 443;
  n.UUID = "u";
  n.Net = net;
  return n;
}

class Backup : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  // Declared after tmp because its paths come from it; it is also destroyed first, while the
  // folder still exists.
  App app{tmp.path(), tmp.file("xray"), false};

  // The default share of 100 admits any non-empty id, so tests of the server choice needn't think
  // about the group.
  std::optional<Node> backup(const Node& connected, const std::string& settings = R"({"failoverShare": 100})") {
    MutexLock l(app.mu);
    return app.failoverBackup(connected, ParseRemote(settings));
  }
  // Replaces the list and the reserve together: leaving out reserve clears the one set by an
  // earlier call. The id hashes to 51.
  void setNodes(std::vector<Node> nodes, std::vector<std::string> reserve = {}) {
    MutexLock l(app.mu);
    app.stateLocked().InstallID = "win-0123456789abcdef";
    app.stateLocked().Nodes = std::move(nodes);
    app.stateLocked().Reserve = std::move(reserve);
  }
};

TEST_F(Backup, SameTransportFirstElseFirstCandidate) {
  Node main = server("A", "10.0.0.1", "xhttp");
  // C wins over the earlier B because it shares xhttp with the connected server. In the second
  // list nobody does, so list order decides and B is taken.
  setNodes({main, server("B", "10.0.0.2", "ws"), server("C", "10.0.0.3", "xhttp")});
  EXPECT_EQ(backup(main)->Tag, "C");
  setNodes({main, server("B", "10.0.0.2", "ws"), server("C", "10.0.0.3", "ws")});
  EXPECT_EQ(backup(main)->Tag, "B");
}

TEST_F(Backup, SkipsSameTagSameHostEmptyHostAndReserve) {
  Node main = server("A", "10.0.0.1", "xhttp");
  // The four servers to be skipped use xhttp like the connected one, so failing to skip any of
  // them would let it beat B, whose transport differs.
  setNodes({server("A", "10.0.0.9", "xhttp"), server("A2", "10.0.0.1", "xhttp"), server("E", "", "xhttp"),
            server("Nerio-RU-WL", "10.0.0.5", "xhttp"), server("B", "10.0.0.2", "raw")},
           {"RU-WL"});
  EXPECT_EQ(backup(main)->Tag, "B");
  setNodes({main, server("Nerio-RU-WL", "10.0.0.5", "xhttp"), server("A2", "10.0.0.1", "ws")}, {"Nerio-RU-WL"});
  EXPECT_FALSE(backup(main).has_value());
}

TEST_F(Backup, NeedsTheCohortAndNoPortOffset) {
  Node main = server("A", "10.0.0.1", "xhttp");
  setNodes({main, server("B", "10.0.0.2", "xhttp")});
  EXPECT_FALSE(backup(main, "").has_value());  // share 0 by default
  // The id's hash is 51: 51 < 51 fails, 51 < 52 holds.
  EXPECT_FALSE(backup(main, R"({"failoverShare": 51})").has_value());
  EXPECT_TRUE(backup(main, R"({"failoverShare": 52})").has_value());
  {
    MutexLock l(app.mu);
    app.stateLocked().InstallID = "";
  }
  EXPECT_FALSE(backup(main).has_value());

  // Same id, servers and share as a case that does yield a backup, so the port offset of 30 alone
  // accounts for the refusal.
  nerio::engine::ShiftedPorts trialEnv(nerio::engine::realEnv(), 30);
  App trial(tmp.path(), tmp.file("xray"), false, trialEnv);
  MutexLock l(trial.mu);
  trial.stateLocked().InstallID = "win-0123456789abcdef";
  trial.stateLocked().Nodes = {main, server("B", "10.0.0.2", "xhttp")};
  EXPECT_FALSE(trial.failoverBackup(main, ParseRemote(R"({"failoverShare": 100})")).has_value());
}

}  // namespace
