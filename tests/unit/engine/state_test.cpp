/*
 * Checks how the engine's record survives the disk and its own repairs. State text goes through a
 * temporary directory into App::load, which must turn odd, partial or broken input into a usable
 * State, and App::save must write it back so that a second App reads the same values. The
 * recompose tests then rebuild Nodes from Sub and follow the selected host to its new index, and
 * the last test pulls timestamps that lie ahead of the clock back to now. App's state is reached
 * through stateLocked with app.mu held, and save and recompose are called under that same lock.
 */
#include "engine/state.h"

#include <gtest/gtest.h>

#include "base/settings.h"
#include "engine/app.h"
#include "platform/files.h"
#include "testutil/testutil.h"

using namespace nerio;
using engine::App;
using engine::State;

namespace {

// The UUID is the same for each node made here, so two of them differ just by tag, host and port.
chans::Node node(const std::string& tag, const std::string& host, int64_t port = 443) {
  chans::Node n;
  n.Tag = tag;
  n.Host = host;
  n.Port = port;
  n.UUID = "u";
  return n;
}

// Overwrites state.json in `dir` and loads it with a new App, so one directory can serve several
// texts in a row without state leaking between them. The returned State is a copy made while the
// lock is held; the lock is declared after `app` and so is released before the mutex is destroyed.
State loadFrom(const std::string& text, testutil::TempDir& dir) {
  testutil::writeAll(dir.file("state.json"), text);
  App app(dir.path(), dir.file("xray"), false);
  app.load();
  base::MutexLock l(app.mu);
  return app.stateLocked();
}

}  // namespace

// An accepted input gives the bare lower-case key; any other row gives "". The NUL row passes its
// length of 36 explicitly, since the string would otherwise end after seven characters. It has the
// length and dashes of a key, so just the NUL in place of the eighth digit can refuse it.
TEST(NormalizeKey, Table) {
  const std::string uuid = "00000000-0000-4000-8000-000000000000";
  struct Case {
    std::string in, want;
  } cases[] = {
      {" key=" + uuid + "&x=1 ", uuid},
      {"00000000-0000-4000-8000-00000000ABCD", "00000000-0000-4000-8000-00000000abcd"},
      {uuid + "/more/text", uuid},
      {"https://nerio.example/activate?key=" + uuid + "#frag", uuid},
      {uuid + "?x", uuid},
      {"\t" + uuid + "\r\n", uuid},
      // Pasted from a messenger or a web page: no-break, thin and ideographic spaces.
      {"\xc2\xa0" + uuid + "\xe2\x80\x89", uuid},
      {"\xe3\x80\x80key=" + uuid + "\xe2\x80\xaf", uuid},
      {"00000000-0000-4000-8000-00000000000", ""},   // one digit missing
      {"00000000-0000-4000-8000-00000000000g", ""},  // letter outside a–f
      {"", ""},
      {"key=", ""},
      {uuid + "0", ""},
      {"x" + uuid, ""},
      {std::string(1 << 16, 'a'), ""},
      {std::string("0000000\0-0000-4000-8000-000000000000", 36), ""},
  };
  // The message is cut to 60 characters because one input is 65536 characters long.
  for (const auto& c : cases) EXPECT_EQ(engine::normalizeKey(c.in), c.want) << c.in.substr(0, 60);
}

TEST(StateLoad, Repairs) {
  testutil::TempDir dir;
  // "selected" past the end falls back to 0.
  State s = loadFrom(R"({"key":"","nodes":[{"tag":"a","host":"h1"},{"tag":"b","host":"h2"},{"tag":"c","host":"h3"}],"selected":7})",
                     dir);
  EXPECT_EQ(s.Nodes.size(), 3u);
  EXPECT_EQ(s.Selected, 0);
  s = loadFrom(R"({"nodes":[{"tag":"a","host":"h1"}],"selected":-2})", dir);
  EXPECT_EQ(s.Selected, 0);

  // Not JSON at all: an empty record (signed out).
  s = loadFrom("{\"key\": \"abc\", garbage", dir);
  // The key "abc" stands before the point where the text breaks, yet it must not come through: a
  // text that fails to parse gives nothing, not a partial record.
  EXPECT_EQ(s, State{});

  // Members of the wrong type are skipped, the rest kept.
  s = loadFrom(R"({"key":"k","expire":"soon","selected":1.5,"nodes":[5,{"tag":"a","host":"h1","port":"x"}],"login":"me"})",
               dir);
  EXPECT_EQ(s.Key, "k");
  EXPECT_EQ(s.Login, "me");
  EXPECT_EQ(s.Expire, 0);
  // Of the two elements, 5 is not an object and is left out. The other has a bad port only, so the
  // node stays and its port keeps the default 0.
  ASSERT_EQ(s.Nodes.size(), 1u);
  EXPECT_EQ(s.Nodes[0].Port, 0);
  // "nodes" written as null.
  s = loadFrom(R"({"key":"","nodes":null,"selected":0})", dir);
  EXPECT_TRUE(s.Nodes.empty());
}

TEST(StateLoad, DropsRetiredServersAndRebuildsAnEmptyList) {
  testutil::TempDir dir;
  // Takes a host from the live settings rather than a literal, so the test follows the list. The
  // list must not be empty, as begin() is dereferenced.
  const std::string retired = base::settings().retiredHosts.begin()->first;
  State s = loadFrom(R"({"key":"","nodes":[{"tag":"old","host":")" + retired + R"("},{"tag":"ok","host":"h1"}],
                         "sub":[{"tag":"old","host":")" + retired + R"("}]})",
                     dir);
  ASSERT_EQ(s.Nodes.size(), 1u);
  EXPECT_EQ(s.Nodes[0].Tag, "ok");
  EXPECT_TRUE(s.Sub.empty());

  // A key whose every node was withdrawn gets a fresh list (the built-in
  // servers, which never include a withdrawn one).
  const std::string key = "00000000-0000-4000-8000-000000000000";
  s = loadFrom(R"({"key":")" + key + R"(","nodes":[{"tag":"old","host":")" + retired + R"("}]})", dir);
  EXPECT_FALSE(s.Nodes.empty());
  for (const auto& n : s.Nodes) EXPECT_FALSE(chans::isRetired(n.Host));
  // The rebuilt list must equal the built-in one in order as well, since Selected is an index into
  // it.
  EXPECT_EQ(s.Nodes, chans::BuiltinNodes(key));
}

TEST(StateSave, WritesTheRequiredMembersOnlyAndOwnerOnly) {
  testutil::TempDir dir;
  App app(dir.path(), dir.file("xray"), false);
  {
    base::MutexLock l(app.mu);
    app.save();
  }
  // Compares the whole text: four members even at their defaults, two-space indentation, no
  // newline at the end, and no optional member while it is unset.
  EXPECT_EQ(testutil::readAll(dir.file("state.json")),
            "{\n  \"key\": \"\",\n  \"expire\": 0,\n  \"nodes\": [],\n  \"selected\": 0\n}");
  int mode = testutil::modeBits(dir.file("state.json"));
  // A mode of -1 means there are no permission bits to compare, so the check is skipped.
  if (mode != -1) {
    EXPECT_EQ(mode, 0600);
  }
  EXPECT_FALSE(testutil::exists(dir.file("state.json.tmp")));
}

TEST(StateSave, RoundTripsEveryMember) {
  testutil::TempDir dir;
  // The members get values other than their defaults, so one that save or load forgets shows up as
  // a difference in the final comparison.
  State full;
  full.Key = "00000000-0000-4000-8000-000000000000";
  full.Token = "t<o>k&";
  full.Login = "+79001234567";
  full.Expire = 1893456000;
  full.Rejected = true;
  full.Sub = {node("Nerio-DE-1", "192.0.2.1")};
  full.Templates = {"vless://__KEY__@h:1#t"};
  full.ListVer = 5;
  full.Reserve = {"RU-WL"};
  full.SyncedAt = 1700000000;
  full.Nodes = {node("a", "h1"), node("b", "2001:db8::1", 8443)};
  full.Selected = 1;
  full.InstallID = "win-0123456789abcdef";
  full.WantConnected = true;
  full.TunOff = true;
  full.Observed["eth=10.0.0.0|a"] = {1000, 5};
  full.GoodHere["eth=10.0.0.0"] = {"a", 6};
  full.Settings = R"({"a":[1,2.5,"x"],"b":{"c":null}})";
  // BigProbeSec is optional, and a stored 0 must come back as a set 0. Leaving zeros out on save
  // would turn it into "not set".
  full.BigProbeSec = 0;
  {
    App app(dir.path(), dir.file("xray"), false);
    base::MutexLock l(app.mu);
    app.stateLocked() = full;
    app.save();
  }
  std::string text = testutil::readAll(dir.file("state.json"));
  EXPECT_NE(text.find("\\u003co\\u003e"), std::string::npos) << "< and > escaped";
  EXPECT_LT(text.find("\"key\""), text.find("\"token\""));
  EXPECT_LT(text.find("\"goodHere\""), text.find("\"settings\""));
  // A second App has nothing but the file to read from, so equality here proves the disk copy.
  App back(dir.path(), dir.file("xray"), false);
  back.load();
  base::MutexLock l(back.mu);
  EXPECT_EQ(back.stateLocked(), full);
}

TEST(StateSave, AFailedWriteLeavesThePreviousFileWhole) {
  testutil::TempDir dir;
  App app(dir.path(), dir.file("xray"), false);
  base::MutexLock l(app.mu);
  app.stateLocked().Key = "first";
  app.save();
  std::string before = testutil::readAll(dir.file("state.json"));
  // The temporary file cannot be created: the old record stays as it was.
  ASSERT_FALSE(platform::mkdirAll(dir.file("state.json.tmp")));
  app.stateLocked().Key = "second";
  app.save();
  EXPECT_EQ(testutil::readAll(dir.file("state.json")), before);
}

// Selected is an index, so recompose has to remember the host behind it, rebuild Nodes, and look
// the host up again.
TEST(Recompose, KeepsTheSelectedHostAtItsNewPosition) {
  testutil::TempDir dir;
  App app(dir.path(), dir.file("xray"), false);
  base::MutexLock l(app.mu);
  app.stateLocked().Key = "00000000-0000-4000-8000-000000000000";
  app.stateLocked().Sub = {node("a", "h1"), node("b", "h2"), node("c", "h3")};
  app.recompose();
  app.stateLocked().Selected = 2;  // h3
  // h3 moves from index 2 to 0 with another tag and port, so the match is by host alone. An index
  // left at 2 would silently select h1.
  app.stateLocked().Sub = {node("c2", "h3", 8443), node("x", "h9"), node("a", "h1")};
  app.recompose();
  ASSERT_EQ(app.stateLocked().Nodes.size(), 3u);
  EXPECT_EQ(app.stateLocked().Selected, 0);
  EXPECT_EQ(app.stateLocked().Nodes[0].Host, "h3");
  app.stateLocked().Selected = 2;  // h1
  // h1 moves from index 2 to 1. The new list has two nodes, so the old index would also be out of
  // range.
  app.stateLocked().Sub = {node("q", "h7"), node("a", "h1")};
  app.recompose();
  EXPECT_EQ(app.stateLocked().Selected, 1);
  app.stateLocked().Sub = {node("z", "h8")};
  app.recompose();
  EXPECT_EQ(app.stateLocked().Selected, 0);  // the host is gone
}

// Stamps dated ahead of now (the date was set ahead, then fixed) are taken
// as made now; those of the past or of this very second stay.
TEST(StateStamps, AheadOfNowCountAsNow) {
  const int64_t now = 1'750'000'000;
  engine::State s;
  s.SyncedAt = now + 86400;
  s.Observed["net|Nerio-A"] = engine::Observed{900, now - 10};
  s.Observed["net|Nerio-B"] = engine::Observed{800, now + 3600};
  s.GoodHere["net"] = engine::GoodHere{"Nerio-A", now};
  s.GoodHere["other"] = engine::GoodHere{"Nerio-B", now + 1};
  // The result tells whether a stamp was changed. Of the two GoodHere stamps, now stays and now +
  // 1 is pulled back, which fixes the comparison as strictly greater.
  EXPECT_TRUE(engine::pullFutureStamps(s, now));
  EXPECT_EQ(s.SyncedAt, now);
  EXPECT_EQ(s.Observed["net|Nerio-A"], (engine::Observed{900, now - 10}));
  EXPECT_EQ(s.Observed["net|Nerio-B"], (engine::Observed{800, now}));
  EXPECT_EQ(s.GoodHere["net"], (engine::GoodHere{"Nerio-A", now}));
  EXPECT_EQ(s.GoodHere["other"], (engine::GoodHere{"Nerio-B", now}));
  EXPECT_FALSE(engine::pullFutureStamps(s, now)) << "nothing left ahead";
  engine::State never;  // no sync yet: 0 stays 0
  EXPECT_FALSE(engine::pullFutureStamps(never, now));
  EXPECT_EQ(never.SyncedAt, 0);
}
