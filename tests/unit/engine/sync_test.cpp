// The account sync against the service double (HTTPS on loopback, names
// resolved by a real dnsmasq).
#include "engine/sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "acct/client.h"
#include "base/strings.h"
#include "doubles/service/service_env.h"
#include "engine/api.h"
#include "engine/app.h"
#include "engine/journal.h"
#include "engine/state.h"
#include "platform/env.h"
#include "testutil/test_env.h"
#include "testutil/engine_proc.h"

using namespace nerio;
using doubles::Answer;
using engine::App;

namespace {

const std::string kKey = "00000000-0000-4000-8000-000000000000";
const std::string kOther = "11111111-2222-4333-8444-555555555555";

// One line of a subscription: a vless link whose user part is the key and whose fragment, after
// the #, becomes the node's tag.
std::string subBody(const std::string& key, const std::string& tag, const std::string& host) {
  return "vless://" + key + "@" + host + ":443?type=ws&security=tls#" + tag + "\n";
}

std::string channelList(int version, const std::string& tag) {
  return R"({"version":)" + std::to_string(version) + R"(,"templates":["vless://__KEY__@198.18.0.)" +
         std::to_string(version) + R"(:443?type=xhttp#)" + tag + R"("],"settings":{"windowsTun":false,"windowsBigProbeSec":7,"watchdogTickSec":30}})";
}

// Runs a real App against the service double, with a fake clock and a PATH of stub tools. The
// order of the members matters: testEnv keeps a pointer to clock and app uses testEnv, so each is
// declared after what it depends on and destroyed before it.
class SyncTest : public ::testing::Test {
 protected:
  // TZ is emptied so that the zone of the machine running the tests does not reach the requests.
  // The journal is opened before the App exists, so nothing the App logs comes too early.
  void SetUp() override {
    ASSERT_TRUE(env.ok()) << env.error();
    platform::setEnv("TZ", "");
    platform::setEnv("PATH", bin.pathEnv());
    engine::journalInit(dir.path());
    app = std::make_unique<App>(dir.path(), dir.file("xray"), false, testEnv);
  }
  // The App goes first, so the journal is still open while it is being destroyed.
  void TearDown() override {
    app.reset();
    engine::journalClose();
  }
  void answerAll(const std::string& path, const Answer& a) { env.svc.on("", path, a); }
  // The same signed list is served under both paths, so a test gets one answer whichever of them
  // the sync asks.
  void channels(const std::string& payload) {
    answerAll("/channels.json", Answer(200, env.svc.sign(payload)));
    answerAll("/app/channels.json", Answer(200, env.svc.sign(payload)));
  }
  // Returns a copy taken under the lock, so a test can look at it while other threads go on
  // changing the App's state.
  engine::State state() {
    base::MutexLock l(app->mu);
    return app->stateLocked();
  }
  // `f` runs with app->mu held, so it must not call state() or anything else that takes this lock.
  void setState(const std::function<void(engine::State&)>& f) {
    base::MutexLock l(app->mu);
    f(app->stateLocked());
  }

  doubles::ServiceEnv env;
  testutil::StubBin bin;
  testutil::TempDir dir;
  base::FakeClock clock;
  testutil::TestEnv testEnv{&clock};
  std::unique_ptr<App> app;
};

}  // namespace

TEST_F(SyncTest, WithoutAKeyNothingHappens) {
  app->sync();
  EXPECT_TRUE(env.svc.requests().empty());
  // Without a key the sync returns before saving, so it does not even leave an empty record
  // behind.
  EXPECT_FALSE(testutil::exists(dir.file("state.json")));
}

TEST_F(SyncTest, APastedKeyFetchesBothListsAndStoresThem) {
  answerAll("/sub", Answer(200, subBody(kKey, "S-1", "198.18.1.1")).header("Subscription-Userinfo",
                                                                          "upload=0; expire=1900000000"));
  channels(channelList(4, "T-1"));
  setState([](engine::State& s) {
    s.Key = kKey;
    s.InstallID = "win-0011223344556677";
  });
  // The zone is set after SetUp emptied it and must appear as the tz parameter. Should an ASSERT
  // end the test before the last line resets it, the next SetUp empties it again.
  platform::setEnv("TZ", "Asia/Tokyo");
  app->sync();
  EXPECT_TRUE(env.svc.requests("/auth/session").empty()) << "no token: no session check";
  auto subs = env.svc.requests("/sub");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].param("key"), kKey);
  EXPECT_EQ(subs[0].param("tz"), "Asia/Tokyo");
  EXPECT_EQ(subs[0].param("dev"), "win-0011223344556677");
  engine::State s = state();
  ASSERT_EQ(s.Sub.size(), 1u);
  // The date comes from the expire field of the Subscription-Userinfo response header, not from
  // the body.
  EXPECT_EQ(s.Expire, 1900000000);
  EXPECT_EQ(s.ListVer, 4);
  EXPECT_TRUE(s.TunOff);
  ASSERT_TRUE(s.BigProbeSec.has_value());
  EXPECT_EQ(*s.BigProbeSec, 7);
  EXPECT_TRUE(base::contains(s.Settings, "\"watchdogTickSec\":30"));
  // The served list names no reserve, so this is the value used when the member is absent.
  EXPECT_EQ(s.Reserve, std::vector<std::string>{"RU-WL"});
  // Read from the injected clock, which nobody advances here, so the comparison is exact.
  EXPECT_EQ(s.SyncedAt, base::unixSeconds(clock.wall()));
  std::vector<std::string> tags;
  for (const auto& n : s.Nodes) tags.push_back(n.Tag);
  // Nodes holds the subscription's servers first and those built from the templates after them.
  EXPECT_EQ(tags, (std::vector<std::string>{"S-1", "T-1"}));
  EXPECT_EQ(engine::stateFromJson(testutil::readAll(dir.file("state.json"))), s) << "saved";
  platform::setEnv("TZ", "");
}

TEST_F(SyncTest, ASessionThatNamesAnotherKeyReplacesIt) {
  answerAll("/auth/session", Answer(200, R"({"key":")" + base::toLowerAscii(kOther) + R"(","expire_ts":"1950000000"})"));
  answerAll("/sub", Answer(200, subBody(kOther, "S-2", "198.18.2.2")));
  setState([](engine::State& s) {
    // The blank in the token must survive the encoding of the request: the service has to read
    // back exactly "tok en".
    s.Key = kKey;
    s.Token = "tok en";
  });
  // Capital letters from the server are stored lower-cased.
  env.svc.on("", "/auth/session", Answer(200, R"({"key":"11111111-2222-4333-8444-555555555555"})"));
  app->sync();
  auto sessions = env.svc.requests("/auth/session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].param("token"), "tok en");
  ASSERT_EQ(env.svc.requests("/sub").size(), 1u);
  // The session check comes before the subscription request, and the key it returns is used within
  // the same sync. With the old order, /sub would be asked for kKey and the stored servers would
  // belong to the wrong key.
  EXPECT_EQ(env.svc.requests("/sub")[0].param("key"), kOther);
  engine::State s = state();
  EXPECT_EQ(s.Key, kOther);
  ASSERT_EQ(s.Sub.size(), 1u);
  EXPECT_EQ(s.Sub[0].Tag, "S-2");
}

TEST_F(SyncTest, AnInvalidSessionSignsOutWithoutTellingTheServer) {
  answerAll("/auth/session", Answer(401, "{}"));
  setState([](engine::State& s) { s.Key = kKey; });
  // The page shows a note (the refresh's count of servers) and an error
  // (a login refused) when the session ends.
  auto call = [&](const std::string& path, const std::string& body) {
    engine::Request req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    return app->route(req);
  };
  (void)call("/api/refresh", "");
  (void)call("/api/login/request", R"({"login":"12345"})");
  // Both texts must be present beforehand, or finding them empty at the end would prove nothing.
  ASSERT_NE(app->status().note, "");
  ASSERT_NE(app->status().lastErr, "");
  setState([](engine::State& s) {
    s.Key = kKey;
    s.Token = "t";
    s.Login = "+79001234567";
    s.InstallID = "win-0011223344556677";
  });
  // Forgets what the refresh above requested, so the count of /sub below belongs to this sync
  // alone.
  env.svc.clearRequests();
  app->sync();
  // A 401 clears the whole record, with the install id and the login along with the key and token.
  EXPECT_EQ(state(), engine::State{});
  EXPECT_TRUE(env.svc.requests("/sub").empty());
  // A logout request could come from a background thread after sync() has returned, so the test
  // gives it 300 ms to arrive before claiming there was none.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(env.svc.requests("/auth/logout").empty());
  EXPECT_EQ(engine::stateFromJson(testutil::readAll(dir.file("state.json"))), engine::State{});
  EXPECT_EQ(app->status().lastErr, "");
  EXPECT_EQ(app->status().note, "");
}

// Two rounds with ListVer at 5. First a 403 and a list of version 4: the refusal sets Rejected but
// keeps the old servers, and the lower version is ignored. Then a 200 and a list of version 5:
// Rejected is cleared and the list is taken, so the rule is "not lower", not "higher".
TEST_F(SyncTest, ChannelListVersionsAndARefusedSubscription) {
  chans::Node old;
  old.Tag = "OLD";
  old.Host = "198.18.9.9";
  old.Port = 443;
  old.UUID = kKey;
  setState([&](engine::State& s) {
    s.Key = kKey;
    s.Sub = {old};
    s.ListVer = 5;
    s.Templates = {"vless://__KEY__@198.18.0.5:443#KEEP"};
  });
  answerAll("/sub", Answer(403, ""));
  channels(channelList(4, "LOWER"));
  app->sync();
  engine::State s = state();
  EXPECT_TRUE(s.Rejected);
  EXPECT_EQ(s.Sub, std::vector<chans::Node>{old}) << "the old servers stay";
  EXPECT_EQ(s.ListVer, 5);
  EXPECT_EQ(s.Templates[0], "vless://__KEY__@198.18.0.5:443#KEEP");

  channels(channelList(5, "SAME"));
  answerAll("/sub", Answer(200, subBody(kKey, "S-3", "198.18.3.3")));
  app->sync();
  s = state();
  EXPECT_FALSE(s.Rejected);
  EXPECT_TRUE(base::contains(s.Templates[0], "#SAME")) << "an equal version replaces";
}

TEST_F(SyncTest, AKeyRemovedWhileInFlightStoresNothing) {
  setState([](engine::State& s) { s.Key = kKey; });
  // The delay of 800 ms keeps the answer outstanding long enough for the logout to fall between
  // request and response.
  answerAll("/sub", Answer(200, subBody(kKey, "LATE", "198.18.4.4")).after(std::chrono::milliseconds(800)));
  std::thread t([&] { app->sync(); });
  // Logging out before the request has reached the service would test the case without a key
  // instead.
  ASSERT_TRUE(testutil::eventually([&] { return !env.svc.requests("/sub").empty(); }));
  app->logout(false);
  t.join();
  // When the answer arrives, the key it was fetched for is no longer in the state, so its servers
  // must not be stored.
  EXPECT_EQ(state(), engine::State{});
}

// An attempt that reaches nobody still sets SyncedAt, and Nodes is filled from the built-in
// servers. Rejected stays false, because silence is not a refusal; a 403 is what sets it.
TEST_F(SyncTest, NothingReachableStillRecordsTheTimeAndRebuilds) {
  for (const auto& h : doubles::ServiceDouble::apiHostNames()) env.svc.down(h);
  env.svc.down(doubles::ServiceDouble::siteHostName());
  setState([](engine::State& s) { s.Key = kKey; });
  app->sync();
  engine::State s = state();
  EXPECT_EQ(s.SyncedAt, base::unixSeconds(clock.wall()));
  EXPECT_EQ(s.Nodes, chans::BuiltinNodes(kKey));
  EXPECT_FALSE(s.Rejected);
}

TEST_F(SyncTest, TheLoopSyncsAtOnceThenHourly) {
  setState([](engine::State& s) { s.Key = kKey; });
  answerAll("/sub", Answer(503, ""));
  // The loop and its clock outlive this test's objects.
  auto& clock = *new base::FakeClock;
  auto* loopApp = new App(dir.path(), dir.file("xray"), false, *new testutil::TestEnv(&clock));
  {
    base::MutexLock l(loopApp->mu);
    loopApp->stateLocked().Key = kKey;
  }
  // syncLoop does not end, so guard has to run it apart from this thread while the test drives the
  // clock.
  engine::guard("sync", [loopApp] { loopApp->syncLoop(); });
  auto subs = [&] { return env.svc.requests("/sub").size(); };
  // With 503 as the answer, one pass makes four /sub requests, so 4 means one pass and 8 means
  // two.
  ASSERT_TRUE(testutil::eventually([&] { return subs() == 4; })) << "the first pass runs at once";
  for (int i = 0; i < 11; ++i) {  // 55 minutes
    // The clock may be moved only once the loop is waiting on it. An advance made earlier would
    // pass before the wait began, and the loop would then sleep from the later time.
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(std::chrono::seconds(300));
  }
  // When the loop waits again it has finished handling the 55th minute, so the count that follows
  // is settled.
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(subs(), 4u) << "a failed sync is not retried within the hour";
  clock.advance(std::chrono::seconds(300));
  ASSERT_TRUE(clock.awaitWaiters(1));
  // This is the thirteenth step, 65 minutes in. The second pass is required by now, which leaves
  // open whether it ran at exactly 60.
  clock.advance(std::chrono::seconds(300));
  EXPECT_TRUE(testutil::eventually([&] { return subs() == 8; }));
}

// The last sync recorded under a date that was a month ahead (then fixed)
// counts as made now: the loop syncs again an hour from now, not in a
// month, and the record ages from now on.
TEST_F(SyncTest, ALastSyncDatedAheadCountsAsMadeNow) {
  answerAll("/sub", Answer(503, ""));
  auto& clock = *new base::FakeClock;
  auto* loopApp = new App(dir.path(), dir.file("xray"), false, *new testutil::TestEnv(&clock));
  // 30 days is 2,592,000 seconds. Were this stamp left alone, the next sync would be due only
  // after the clock had passed it.
  const int64_t ahead = base::unixSeconds(clock.wall()) + 30 * 24 * 3600;
  {
    base::MutexLock l(loopApp->mu);
    loopApp->stateLocked().Key = kKey;
    loopApp->stateLocked().SyncedAt = ahead;
  }
  const int64_t now = base::unixSeconds(clock.wall());
  engine::guard("sync", [loopApp] { loopApp->syncLoop(); });
  auto subs = [&] { return env.svc.requests("/sub").size(); };
  // Once the loop waits, it has already corrected the stamp, and the fake clock has not moved, so
  // `now` can be compared exactly.
  ASSERT_TRUE(clock.awaitWaiters(1));
  {
    base::MutexLock l(loopApp->mu);
    EXPECT_EQ(loopApp->stateLocked().SyncedAt, now);
  }
  EXPECT_EQ(engine::stateFromJson(testutil::readAll(dir.file("state.json"))).SyncedAt, now) << "and stored so";
  // Twelve steps of 300 s make 3600 s. At exactly one hour nothing has been requested yet; the
  // step after that, at 65 minutes, brings the first pass with its four requests.
  for (int i = 0; i < 12; ++i) {  // an hour
    clock.advance(std::chrono::seconds(300));
    ASSERT_TRUE(clock.awaitWaiters(1));
  }
  EXPECT_EQ(subs(), 0u) << "not before the hour is over";
  clock.advance(std::chrono::seconds(300));
  EXPECT_TRUE(testutil::eventually([&] { return subs() == 4; })) << subs();
}

TEST(TimeZone, FromTheRegistryTable) {
  if (!testutil::shellScriptTools())
    GTEST_SKIP() << "the stand-in for reg is a shell script; here windowsTimeZone() reads the real reg.exe, "
                    "checked by registry_windows_test's time-zone entries";
  testutil::StubBin bin;
  platform::setEnv("PATH", bin.pathEnv());
  platform::setEnv("TZ", "");
  struct Case {
    std::string value, want;
  } cases[] = {
      {"Russian Standard Time", "Europe/Moscow"},
      {"Russia Time Zone 11", "Asia/Kamchatka"},
      {"FLE Standard Time", "Europe/Kyiv"},
      {"Pacific Standard Time", ""},
  };
  // Each round replaces the reg script with one that prints the case's zone name in the layout of
  // a registry query. Backslashes are doubled twice, once for C++ and once for the shell's printf,
  // which turns \r\n into real line ends. A Windows zone missing from the table gives "" rather
  // than a guess.
  for (const auto& c : cases) {
    bin.add("reg", "#!/bin/sh\nprintf '\\r\\nHKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\TimeZoneInformation\\r\\n"
                   "    TimeZoneKeyName    REG_SZ    " + c.value + "\\r\\n\\r\\n'\n");
    EXPECT_EQ(engine::windowsTimeZone(), c.want) << c.value;
    // TZ is empty here, so timeZone() falls through to the registry's answer.
    EXPECT_EQ(engine::timeZone(), c.want);
  }
  bin.add("reg", "#!/bin/sh\necho 'ERROR: The system was unable to find the specified registry key or value.'\nexit 1\n");
  EXPECT_EQ(engine::windowsTimeZone(), "");
  // A TZ that is not empty wins over the registry and is passed on as it is, without a check that
  // such a zone exists.
  platform::setEnv("TZ", "Anything/At-All");
  EXPECT_EQ(engine::timeZone(), "Anything/At-All");
  platform::setEnv("TZ", "");
}
