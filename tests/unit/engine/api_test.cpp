// The local API in-process: a real HTTP server on a loopback port, spoken
// to over HTTP.
#include "engine/api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>

#include "acct/client.h"
#include "base/http.h"
#include "base/settings.h"
#include "base/strings.h"
#include "doubles/core/loopback.h"
#include "engine/journal.h"
#include "platform/env.h"
#include "testutil/test_env.h"
#include "testutil/testutil.h"

using namespace nerio;
using engine::App;

namespace {

const std::string kKey = "00000000-0000-4000-8000-000000000000";

// Each test runs a fresh App and server over a temporary directory. The clock stands still unless
// a test advances it or the fixture asks for real time, and call() and post() speak to the server
// as an outside client would.
class ApiTest : public ::testing::Test {
 protected:
  // Tests that connect run on real time: the connect sequence pauses
  // between its passes.
  virtual bool fakeTime() const { return true; }
  void SetUp() override {
    // The service is nowhere: every request of a sync is refused at once.
    base::Settings cfg = base::defaultSettings();
    cfg.apiHosts = {"127.0.0.1:9", "127.0.0.1:9", "127.0.0.1:9", "127.0.0.1:9"};
    cfg.channelListURLs = {"https://127.0.0.1:9/c", "https://127.0.0.1:9/c", "https://127.0.0.1:9/c",
                           "https://127.0.0.1:9/c"};
    // The settings are shared by the process, so they are written before the App is built. As this
    // happens for each test, one that changes the hosts leaves nothing behind for the next.
    base::setSettings(cfg);
    engine::journalInit(dir.path());
    // A null clock means real time. The environment is built here and not as a plain member
    // because fakeTime() is virtual and reaches the derived fixture only once the object is fully
    // constructed.
    env = std::make_unique<testutil::TestEnv>(fakeTime() ? static_cast<base::Clock*>(&clock) : nullptr);
    app = std::make_unique<App>(dir.path(), dir.file("xray"), false, *env);
    api = std::make_unique<engine::ApiServer>(*app);
    auto r = api->bind(0);
    ASSERT_TRUE(r.ok()) << r.err.str();
    port = r.val;
    api->serveInBackground();
  }
  void TearDown() override {
    // Stop the server first, as it works on *app, then drop the App, and close the journal after
    // both.
    api->stop();
    app.reset();
    engine::journalClose();
  }

  // No body and an empty body are different things here: without a value the request is made with
  // no body at all. The status is left to the caller, so refusals can be tested too.
  base::HttpResponse call(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                          std::vector<std::string> headers = {}) {
    base::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.timeout = std::chrono::seconds(60);
    auto r = base::httpDo(req);
    EXPECT_TRUE(r.ok()) << r.err.str();
    return r.val;
  }
  // The status and the content type are checked on each call, so tests that use post() also hold
  // the routes to answering 200 with JSON, even when the action itself failed.
  base::Json post(const std::string& path, const std::string& body = "") {
    base::HttpResponse r = call("POST", path, body, {"Content-Type: application/json"});
    EXPECT_EQ(r.code, 200) << path << " " << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    return base::parseJson(r.body);
  }
  std::string journal() { return testutil::readAll(dir.file("journal.txt")); }

  testutil::TempDir dir;
  base::FakeClock clock;
  std::unique_ptr<testutil::TestEnv> env;
  std::unique_ptr<App> app;
  std::unique_ptr<engine::ApiServer> api;
  int port = 0;
};

class ApiConnectTest : public ApiTest {
 protected:
  // On the fake clock the pauses of a connect would wait for a time that no one advances while the
  // request is running.
  bool fakeTime() const override { return false; }
};

}  // namespace

// A stop that comes right after serving began, before the server's loop
// runs, must still end it (the HTTP library alone would serve on forever).
TEST_F(ApiTest, StopRightAfterServingBeganEndsTheServer) {
  // Whether the stop gets in before the server's loop depends on thread timing, so one round
  // proves little. All the rounds use the same App with a new server each.
  for (int i = 0; i < 50; ++i) {
    engine::ApiServer quick(*app);
    ASSERT_TRUE(quick.bind(0).ok());
    quick.serveInBackground();
    // The stop runs on a thread of its own so that the wait for it can have a limit.
    auto stopped = std::async(std::launch::async, [&] { quick.stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "round " << i;
  }
}

TEST_F(ApiTest, StateMembersInOrder) {
  base::HttpResponse r = call("GET", "/api/state");
  ASSERT_EQ(r.code, 200);
  // The ordered parser keeps the members as they stand in the text. The plain JSON type sorts them
  // by name and would hide a change of order.
  base::OrderedJson j = base::parseOrderedJson(r.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hasKey", "key", "login", "step", "pending", "connected", "busy", "error",
                                            "note", "node", "expire", "daysLeft", "expired", "servers", "version",
                                            "botUrl", "buyUrl", "siteBuy", "inviteUrl"}));
  // The version is written out here, so it has to be changed together with the engine's.
  EXPECT_EQ(j["version"], "2.4.2");
  EXPECT_TRUE(base::endsWith(r.body, "}\n"));
  const auto& cfg = base::settings();
  // Both links are made from the configured bot address, so a change of that setting must carry
  // through to the page.
  EXPECT_EQ(j["buyUrl"], cfg.botUrl + "?start=buy");
  EXPECT_EQ(j["inviteUrl"], cfg.botUrl + "?start=invite");
}

TEST_F(ApiTest, DaysLeftAndExpired) {
  // The fake clock does not move between here and the answers, so cases one second to either side
  // of a limit are exact.
  const int64_t now = base::unixSeconds(clock.wall());
  // Days are rounded up: 86400 seconds left is 1 day and 86401 is 2. An expiry equal to now has
  // already expired. Zero means no expiry is known, so it counts as expired only when the
  // subscription was refused, and a refusal leaves the days as they are. For INT64_MAX the
  // expected value adds 1 after dividing, which keeps the sum in range.
  struct Case {
    int64_t expire;
    bool rejected;
    int64_t days;
    bool expired;
  } cases[] = {
      {0, false, 0, false},
      {now + 86400 + 43200, false, 2, false},  // 1.5 days
      {now + 1, false, 1, false},
      {now + 86400, false, 1, false},
      {now + 86401, false, 2, false},
      {now, false, 0, true},
      {now - 86400, false, 0, true},
      {now + 10 * 86400, true, 10, true},  // refused subscription
      {0, true, 0, true},
      {INT64_MAX, false, (INT64_MAX - now) / 86400 + 1, false},  // absurd, but never negative
  };
  for (const auto& c : cases) {
    {
      // The lock is held just for the two writes. Keeping it across post() would block the
      // server's thread, which reads the same state.
      base::MutexLock l(app->mu);
      app->stateLocked().Expire = c.expire;
      app->stateLocked().Rejected = c.rejected;
    }
    base::Json j = post("/api/state");
    EXPECT_EQ(j["daysLeft"].get<int64_t>(), c.days) << c.expire - now;
    EXPECT_EQ(j["expired"].get<bool>(), c.expired) << c.expire - now;
  }
}

TEST_F(ApiTest, NodeShownOnlyWhileConnectedWithoutPrefix) {
  {
    base::MutexLock l(app->mu);
    chans::Node n;
    // The Nerio- part is cut off for display, so the page gets DE-1.
    n.Tag = "Nerio-DE-1";
    app->stateLocked().Nodes = {n};
  }
  // A node is in the list and selected by default, yet nothing is shown until there is a
  // connection.
  EXPECT_EQ(post("/api/state")["node"], "");
  (void)app->connectedForTesting(std::make_shared<engine::WatchQueue>());
  EXPECT_EQ(post("/api/state")["node"], "DE-1");
  {
    base::MutexLock l(app->mu);
    // The list holds one node, so index 3 is past its end. The answer must be an empty name and
    // not a read outside the list.
    app->stateLocked().Selected = 3;  // no such node
  }
  EXPECT_EQ(post("/api/state")["node"], "");
}

TEST_F(ApiTest, PageAndUnknownPaths) {
  base::HttpResponse page = call("GET", "/");
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  // Paths are matched exactly: a trailing slash, a doubled slash or upper-case letters are not
  // folded into the known route.
  for (const char* path : {"/favicon.ico", "/api", "/api/state/", "//api/state", "/index.html", "/API/STATE"}) {
    base::HttpResponse r = call("GET", path);
    EXPECT_EQ(r.code, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST_F(ApiTest, UiSeenFollowsBrowsersOnly) {
  // Zero stands for never seen. Asking for the time does not count as seeing the page, or this
  // request would change what the later ones check.
  EXPECT_EQ(post("/api/uiseen")["at"], 0);
  call("GET", "/api/state", {}, {"User-Agent: curl/7.88"});
  EXPECT_EQ(post("/api/uiseen")["at"], 0) << "the launcher's polls are no proof of a drawn window";
  // Time moves on before each sighting, so a value left from an earlier one cannot pass for the
  // new one.
  clock.advance(std::chrono::seconds(5));
  call("GET", "/api/state", {}, {"User-Agent: Mozilla/5.0 (X11) AppleWebKit Chrome/120.0 Safari/537.36"});
  EXPECT_EQ(post("/api/uiseen")["at"].get<int64_t>(), base::unixMillis(clock.wall()));
  clock.advance(std::chrono::seconds(5));
  // Fetching the page itself counts even though this call names no browser in a User-Agent header.
  call("GET", "/");
  EXPECT_EQ(post("/api/uiseen")["at"].get<int64_t>(), base::unixMillis(clock.wall()));
}

TEST_F(ApiTest, WindowEventsReachTheReportsOnlyWhenTheyAreWindowEvents) {
  // Of the four events one is reported. The second does not begin as a window event, the third
  // does but is over 200 characters long, and the fourth is a number. All are answered ok, so the
  // journal is what tells them apart.
  EXPECT_EQ(post("/api/uievent", R"({"event":"окно не отрисовалось — открываю заново"})")["ok"], true);
  EXPECT_EQ(post("/api/uievent", R"({"event":"что-то другое"})")["ok"], true);
  EXPECT_EQ(post("/api/uievent", R"({"event":"окно )" + std::string(200, 'x') + R"("})")["ok"], true);
  EXPECT_EQ(post("/api/uievent", R"({"event":5})")["ok"], true);
  // The report may be written after the answer has gone out, hence the wait.
  EXPECT_TRUE(testutil::eventually([&] { return base::contains(journal(), "отчёт: окно не отрисовалось"); }));
  EXPECT_FALSE(base::contains(journal(), "что-то другое"));
  EXPECT_FALSE(base::contains(journal(), "xxxx"));
}

TEST_F(ApiTest, OpenHandsOnlyTheServiceLinksToTheSystem) {
  if (!testutil::shellScriptTools())
    GTEST_SKIP() << "links go to the shell (ShellExecuteW), which no script on PATH can stand in for; which links "
                    "reach it is the engine's shared code, checked on Linux through xdg-open";
  // A stand-in for the desktop's link handler records what it was given.
  testutil::TempDir bin;
  std::string log = bin.file("opened");
  testutil::writeAll(bin.file("xdg-open"), "#!/bin/sh\necho \"$1\" >> " + log + "\n");
  testutil::setModeBits(bin.file("xdg-open"), 0755);
  std::string oldPath = platform::env("PATH");
  platform::setEnv("PATH", bin.path() + testutil::pathListSep() + oldPath);
  const auto& cfg = base::settings();
  struct Case {
    std::string url;
    bool opens;
  } cases[] = {
      {cfg.telegramPrefix + "nerio_vpn_bot", true},
      {cfg.sitePrefix + "windows.html", true},
      {"https://evil.example/", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string q;
    // Each byte is percent-encoded, so h becomes %68. Characters such as ?, & and : then arrive as
    // part of the one url value and cannot split the query.
    for (size_t i = 0; i < c.url.size(); ++i) q += "%" + base::hexEncode(c.url.substr(i, 1), base::HexCase::Upper);
    base::HttpResponse r = call("POST", "/api/open?url=" + q);
    EXPECT_EQ(r.code, 204);
    EXPECT_EQ(r.body, "");
  }
  // A request with no url at all gets the same answer and must open nothing, so the log still ends
  // at two lines.
  EXPECT_EQ(call("GET", "/api/open").code, 204);
  EXPECT_TRUE(testutil::eventually([&] { return base::split(base::trim(testutil::readAll(log)), "\n").size() == 2; }));
  // Two lines are there by now. The extra wait gives a link that should have been turned down time
  // to show up as a third.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Each link is opened by its own process, so they may land in either order.
  std::vector<std::string> opened = base::split(base::trim(testutil::readAll(log)), "\n");
  std::sort(opened.begin(), opened.end());
  std::vector<std::string> want{cases[0].url, cases[1].url};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(opened, want);
  platform::setEnv("PATH", oldPath);
}

TEST_F(ApiTest, ActivateRefusesTextWithoutAKeyAtOnce) {
  // The texts cover a string that is no key, wrong types, a key inside an array, bodies that are
  // no object and a member name in the wrong case. Each must give the same message, with no busy
  // text left behind.
  for (const char* body : {R"({"key":"not a key"})", R"({"key":5})", R"({"key":["00000000-0000-4000-8000-000000000000"]})",
                           "not json", "", "[]", R"({"KEY":"00000000-0000-4000-8000-000000000000"})"}) {
    base::Json j = post("/api/activate", body);
    EXPECT_EQ(j["error"], "Ключ выглядит неверно. Проверьте, что скопировали его целиком.") << body;
    EXPECT_EQ(j["busy"], "");
    EXPECT_EQ(j["hasKey"], false);
  }
  // A refused text must not even create the state file.
  EXPECT_FALSE(testutil::exists(dir.file("state.json")));
}

TEST_F(ApiConnectTest, ActivateStoresTheKeyAndClearsAnotherKeysSubscription) {
  // The one server of the subscription serves as a mark: whether it is still there afterwards
  // tells if the subscription was kept or cleared.
  chans::Node s;
  s.Tag = "mine";
  s.Host = "h";
  s.UUID = "u";
  {
    base::MutexLock l(app->mu);
    app->stateLocked().Key = kKey;
    app->stateLocked().Sub = {s};
    app->stateLocked().Rejected = true;
  }
  // The pasted text may have something around the key, here key= before it, and the key is picked
  // out of it.
  base::Json j = post("/api/activate", R"({"key":"key=)" + base::toLowerAscii(kKey) + R"("})");
  EXPECT_EQ(j["hasKey"], true);
  EXPECT_EQ(j["busy"], "");
  // There is no core to start, so the connect that follows fails. The key is stored all the same.
  EXPECT_TRUE(base::startsWith(j["error"].get<std::string>(), "Вход выполнен, но подключиться не удалось: "));
  {
    base::MutexLock l(app->mu);
    EXPECT_EQ(app->stateLocked().Sub.size(), 1u) << "the same key keeps its subscription";
    // Entering the key again lifts the refusal, so the subscription gets a new chance while its
    // servers stay.
    EXPECT_FALSE(app->stateLocked().Rejected);
  }
  std::string other = "11111111-2222-4333-8444-555555555555";
  j = post("/api/activate", R"({"key":")" + other + R"("})");
  EXPECT_EQ(j["key"], other);
  // The lock is held to the end of the test, which works because no request follows. A post()
  // added below would need it released first.
  base::MutexLock l(app->mu);
  EXPECT_TRUE(app->stateLocked().Sub.empty());
  // With no subscription for the new key yet, the list falls back to the built-in nodes made for
  // that key. None of the old key's servers may stay.
  EXPECT_EQ(app->stateLocked().Nodes, chans::BuiltinNodes(other));
  EXPECT_NE(testutil::readAll(dir.file("state.json")).find(other), std::string::npos);
}

TEST_F(ApiTest, LoginStepsWithoutAPendingLogin) {
  // Without a login waiting for a code there is nothing to verify, so the code is not looked at
  // and the user is sent back to the first step.
  EXPECT_EQ(post("/api/login/verify", R"({"code":"123456"})")["error"], "Сначала введите номер или почту.");
  base::Json j = post("/api/login/back");
  EXPECT_EQ(j["step"], "");
  EXPECT_EQ(j["pending"], "");
  EXPECT_EQ(j["error"], "") << "going back clears the error";
}

TEST_F(ApiTest, ASecondActionWhileOneRunsIsAnsweredAndDropped) {
  {
    base::MutexLock l(app->mu);
    // The action is begun by hand and nothing runs behind it. It stays busy until
    // endActionLocked(), so the requests below meet it without any race.
    ASSERT_TRUE(app->beginActionLocked(engine::Action::Connect, "Подключаемся…"));
  }
  base::Json j = post("/api/connect");
  // The answer shows the busy text of the action already running, and being dropped is not
  // reported as an error.
  EXPECT_EQ(j["busy"], "Подключаемся…");
  EXPECT_EQ(j["error"], "");
  j = post("/api/refresh");
  EXPECT_EQ(j["busy"], "Подключаемся…");
  {
    base::MutexLock l(app->mu);
    EXPECT_FALSE(app->stateLocked().WantConnected) << "the dropped action did nothing";
  }
  // A disconnect is no action: it runs at once and marks the connect as
  // being cancelled.
  j = post("/api/disconnect");
  EXPECT_EQ(j["busy"], "Отключаемся…");
  {
    base::MutexLock l(app->mu);
    // The first action has to be ended before another can begin, as one at a time is allowed.
    app->endActionLocked();
    ASSERT_TRUE(app->beginActionLocked(engine::Action::Refresh, "Обновляем серверы…"));
  }
  // Cancelling applies to a running connect. A refresh goes on under its own text when a
  // disconnect comes in.
  EXPECT_EQ(post("/api/disconnect")["busy"], "Обновляем серверы…");
}

TEST_F(ApiConnectTest, ConnectFailureIsAUserError) {
  base::Json j = post("/api/connect");
  EXPECT_EQ(j["busy"], "");
  EXPECT_TRUE(base::startsWith(j["error"].get<std::string>(), "Не удалось подключиться: ")) << j["error"];
  base::MutexLock l(app->mu);
  // The wish to be connected outlives the failed attempt. It is taken back by a disconnect or a
  // quit, as the next test shows.
  EXPECT_TRUE(app->stateLocked().WantConnected);
}

TEST_F(ApiTest, QuitDisconnectRefreshRemove) {
  // Without a key there are no built-in nodes either, so the refresh ends with nothing to show and
  // is an error.
  EXPECT_EQ(post("/api/refresh")["error"], "Не удалось обновить список серверов.");
  EXPECT_EQ(post("/api/refresh")["note"], "");
  {
    base::MutexLock l(app->mu);
    app->stateLocked().Key = kKey;
    app->stateLocked().WantConnected = true;
    app->stateLocked().Token = "tok";
  }
  base::Json j = post("/api/refresh");
  EXPECT_EQ(j["error"], "");
  // The service still cannot be reached, but with a key the built-in nodes count as servers. The
  // refresh therefore succeeds and gives their number.
  EXPECT_EQ(j["note"], base::format("Серверов: %d", chans::BuiltinNodes(kKey).size()));
  post("/api/disconnect");
  {
    base::MutexLock l(app->mu);
    EXPECT_FALSE(app->stateLocked().WantConnected);
    // The disconnect has just cleared the wish. It is set again so that the quit has something to
    // take back.
    app->stateLocked().WantConnected = true;
  }
  j = post("/api/quit");
  // The quit sets a flag and the server goes on serving, which is why the test can send requests
  // after it.
  EXPECT_TRUE(app->status().quitAsked);
  {
    base::MutexLock l(app->mu);
    EXPECT_FALSE(app->stateLocked().WantConnected);
  }
  // A false wish is left out of the file altogether and not written as false.
  EXPECT_EQ(base::parseJson(testutil::readAll(dir.file("state.json"))).contains("wantConnected"), false);
  j = post("/api/remove");
  EXPECT_EQ(j["hasKey"], false);
  EXPECT_EQ(j["servers"], 0);
  // The comparison is byte for byte: two-space indent, this order of members, no newline at the
  // end. The token and the wish are empty by now and do not appear.
  EXPECT_EQ(testutil::readAll(dir.file("state.json")),
            "{\n  \"key\": \"\",\n  \"expire\": 0,\n  \"nodes\": [],\n  \"selected\": 0\n}");
}

TEST_F(ApiTest, RequestsFromOtherOriginsAreRefusedAndChangeNothing) {
  std::string self = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{}, 200},
      {{"Host: localhost:" + std::to_string(port)}, 200},
      {{"Origin: http://" + self}, 200},
      {{"Sec-Fetch-Site: same-origin", "Origin: http://" + self}, 200},
      {{"Sec-Fetch-Site: none"}, 200},
      {{"Host: evil.example"}, 403},
      {{"Host: 127.0.0.1"}, 403},
      {{"Host: 127.0.0.1:1"}, 403},
      {{"Host: evil.example:" + std::to_string(port)}, 403},  // DNS rebinding
      {{"Origin: http://evil.example"}, 403},
      {{"Origin: null"}, 403},
      {{"Origin: http://localhost:" + std::to_string(port)}, 403},  // not the origin this request came to
      {{"Sec-Fetch-Site: cross-site"}, 403},
      {{"Sec-Fetch-Site: same-site"}, 403},
  };
  // A quit that is let through takes back the wish to be connected.
  for (const auto& c : cases) {
    {
      base::MutexLock l(app->mu);
      // The wish is set anew each round, because a quit that was let through in an earlier round
      // has cleared it.
      app->stateLocked().WantConnected = true;
    }
    auto headers = c.headers;
    headers.push_back("Content-Type: application/json");
    base::HttpResponse r = call("POST", "/api/quit", "{}", headers);
    EXPECT_EQ(r.code, c.status) << (c.headers.empty() ? "" : c.headers[0]);
    base::MutexLock l(app->mu);
    // This looks beyond the status: after a 403 the wish must still be there, so the handler has
    // not run.
    EXPECT_EQ(app->stateLocked().WantConnected, c.status != 200) << (c.headers.empty() ? "" : c.headers[0]);
  }
  // Reading is covered as well, or a foreign page could learn the key from the state.
  EXPECT_EQ(call("GET", "/api/state", {}, {"Host: evil.example"}).code, 403);
}

// What a script's plain request looks like: the bytes, and the answer to
// them as it comes off the connection.
std::string rawExchange(int port, const std::string& request, std::chrono::milliseconds limit) {
  auto conn = doubles::dialTcp("127.0.0.1", port, std::chrono::seconds(2));
  // With no connection the answer is empty, and the callers' checks on how it starts then fail.
  if (!conn.ok()) return "";
  doubles::sendAll(conn.val, request.data(), request.size());
  // Returns what has come once the peer closes or the limit is up. Requests that say Connection:
  // close therefore return early, and the limit matters only when something hangs.
  std::string answer = doubles::receiveUntilClosed(conn.val, limit);
  doubles::closeSocket(conn.val);
  return answer;
}

TEST_F(ApiTest, APostWithoutABodyIsAnsweredAtOnce) {
  // As `curl -X POST http://127.0.0.1:PORT/api/disconnect` sends it: no
  // Content-Length, so by HTTP/1.1 no body.
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Had the server waited for a body, its read wait would pass before the answer. The limit of one
  // second lies well below the four seconds allowed for the exchange.
  auto t0 = std::chrono::steady_clock::now();
  std::string answer = rawExchange(
      port, "POST /api/disconnect HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", std::chrono::seconds(4));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(base::startsWith(answer, "HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(base::contains(answer, "\"version\"")) << answer;
  EXPECT_LT(took, std::chrono::seconds(1));

  // A chunked body is read as such.
  std::string chunked = rawExchange(port,
                                    "POST /api/uievent HTTP/1.1\r\n" + host +
                                        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                        "10\r\n{\"event\":\"x y z\"\r\n1\r\n}\r\n0\r\n\r\n",
                                    std::chrono::seconds(4));
  // The first chunk is 16 bytes (10 in hex) and ends after the quote behind z. The second is the
  // closing brace alone, so the JSON is complete only with both joined.
  EXPECT_TRUE(base::startsWith(chunked, "HTTP/1.1 200 ")) << chunked;
}

// A page keeps its connection: a request that follows the first at once
// (both in one write), or after a pause longer than the server's wait for
// the next request lasts, is answered on the same connection.
TEST_F(ApiTest, AKeptConnectionCarriesRequestsBackToBackAndAfterAPause) {
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // HTTP/1.1 keeps a connection open unless told otherwise, so this request needs no header for
  // it. The closing one below makes the server end the connection, and with it the read.
  std::string keep = "GET /api/state HTTP/1.1\r\n" + host + "\r\n";
  std::string last = "GET /api/state HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  auto answers = [](const std::string& text) {
    int n = 0;
    // Answers are counted by their status lines. A refusal would not match and would lower the
    // count.
    for (size_t p = text.find("HTTP/1.1 200 "); p != std::string::npos; p = text.find("HTTP/1.1 200 ", p + 1)) ++n;
    return n;
  };
  // All three requests go out in one write, so the server must keep what it has read past the
  // first and not throw it away.
  EXPECT_EQ(answers(rawExchange(port, keep + keep + last, std::chrono::seconds(4))), 3);

  auto conn = doubles::dialTcp("127.0.0.1", port, std::chrono::seconds(2));
  ASSERT_TRUE(conn.ok()) << conn.err.str();
  doubles::sendAll(conn.val, keep.data(), keep.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  doubles::sendAll(conn.val, last.data(), last.size());
  std::string both = doubles::receiveUntilClosed(conn.val, std::chrono::seconds(4));
  doubles::closeSocket(conn.val);
  EXPECT_EQ(answers(both), 2) << both;
}

TEST_F(ApiTest, EveryMethodTheServerCanReadReachesTheRoutes) {
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE"}) {
    std::string answer = rawExchange(port, std::string(method) + " /api/state HTTP/1.1\r\n" + host +
                                               "Connection: close\r\n\r\n",
                                     std::chrono::seconds(4));
    // Only the status line is compared, since the answer to a HEAD has no body.
    EXPECT_TRUE(base::startsWith(answer, "HTTP/1.1 200 ")) << method << "\n" << answer;
  }
  // A foreign Host is refused whatever the method.
  std::string refused = rawExchange(port, "TRACE /api/quit HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n",
                                    std::chrono::seconds(4));
  EXPECT_TRUE(base::startsWith(refused, "HTTP/1.1 403 ")) << refused;
  // Methods the server cannot read come without their headers, so they
  // cannot be checked: refused with a reason, never served.
  for (const char* method : {"PROPFIND", "BREW", "MKCOL"}) {
    std::string answer = rawExchange(port, std::string(method) + " /api/quit HTTP/1.1\r\n" + host +
                                               "Connection: close\r\n\r\n",
                                     std::chrono::seconds(4));
    EXPECT_TRUE(base::startsWith(answer, "HTTP/1.1 405 ")) << method << "\n" << answer;
    // The text names the method that was refused, so the user of a script can see what was wrong.
    EXPECT_TRUE(base::contains(answer, std::string("405 метод ") + method + " здесь не поддерживается")) << answer;
  }
  // The foreign TRACE and the three unreadable methods were all aimed at quit. None of them may
  // have reached it.
  EXPECT_FALSE(app->status().quitAsked);
}

TEST_F(ApiTest, HostileBodiesAndMethods) {
  // Over the cap: refused before it is read whole.
  base::HttpResponse big = call("POST", "/api/activate", std::string(70 * 1024, 'a'), {"Content-Type: application/json"});
  EXPECT_EQ(big.code, 413);
  // The text around the letters takes 10 bytes, 8 before and 2 after, so the body is exactly 64 *
  // 1024 bytes. It must be read and judged as a key, which shows that the cap itself is still
  // allowed.
  std::string atCap = R"({"key":")" + std::string(64 * 1024 - 10, 'a') + R"("})";
  EXPECT_EQ(post("/api/activate", atCap)["error"], "Ключ выглядит неверно. Проверьте, что скопировали его целиком.");
  // Broken JSON, other types than an object, wrong member types, invalid UTF-8 and a zero
  // character inside a string. The routes take all of these as a body without usable members and
  // still answer 200.
  for (const char* body : {"{", "[1,2,3]", "null", "\"str\"", R"({"event":{"a":1}})", R"({"login":null,"code":[1]})",
                           "\xff\xfe\xfd", R"({"key":"\u0000"})"}) {
    for (const char* path : {"/api/activate", "/api/uievent", "/api/login/verify", "/api/login/back"})
      EXPECT_EQ(call("POST", path, body, {"Content-Type: application/json"}).code, 200) << path << " " << body;
  }
  // 60000 brackets stay below the size cap, so this body does reach the parser. Nesting this deep
  // must not exhaust the stack.
  std::string deep = std::string(30000, '[') + std::string(30000, ']');
  EXPECT_EQ(call("POST", "/api/uievent", deep, {"Content-Type: application/json"}).code, 200);
  for (const char* method : {"PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"})
    EXPECT_EQ(call(method, "/api/state").code, 200) << method;
  EXPECT_EQ(call("GET", "/api/state?" + std::string(6000, 'q')).code, 200);
  // None of the paths above is quit, so the flag would be set only if a request had been taken for
  // another.
  EXPECT_FALSE(app->status().quitAsked);
}

// Connections that send nothing, or part of a request and then nothing,
// hold no thread each: the engine's threads stay as many with 400 of them
// open, and the page answers beside them.
TEST_F(ApiTest, IdleAndUnfinishedConnectionsHoldNoThreadEach) {
  ASSERT_EQ(call("GET", "/api/state").code, 200);  // the server runs, its workers with it
  // Counted after one answered request, so the threads that serving itself needs are already in
  // the number.
  const int before = testutil::ownThreadCount();
  if (before < 0) GTEST_SKIP() << "this system does not tell a process's threads";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The text stops in the middle of a header value, with no line end, so the server cannot yet
  // know where the head ends.
  const std::string part = "GET /api/state HTTP/1.1\r\n" + host + "X-Wait: ";
  std::vector<doubles::Socket> conns;
  for (int i = 0; i < 400; ++i) {
    auto c = doubles::dialTcp("127.0.0.1", port, std::chrono::seconds(2));
    ASSERT_TRUE(c.ok()) << i << ": " << c.err.str();
    // Every fourth connection sends the unfinished head, 100 of the 400, and the others stay
    // silent. The first one, index 0, is among those and is completed at the end.
    if (i % 4 == 0) doubles::sendAll(c.val, part.data(), part.size());
    conns.push_back(c.val);
  }
  // Connections are taken in the order they came: once a later one has
  // been answered, the server holds all of these.
  EXPECT_EQ(call("GET", "/api/state").code, 200);
  EXPECT_EQ(call("GET", "/").code, 200);
  const int during = testutil::ownThreadCount();
  // A few threads more are allowed for workers started by the two requests just made. One thread
  // per connection would be about 400 above the first count.
  EXPECT_LE(during, before + 4) << "threads: " << before << " before, " << during << " with 400 connections open";
  // An unfinished request is answered once its end comes.
  std::string rest = "1\r\nConnection: close\r\n\r\n";
  doubles::sendAll(conns[0], rest.data(), rest.size());
  std::string answer = doubles::receiveUntilClosed(conns[0], std::chrono::seconds(4));
  EXPECT_TRUE(base::startsWith(answer, "HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(base::contains(answer, "\"version\"")) << answer;
  for (auto c : conns) doubles::closeSocket(c);
}

// Workers start as requests need them and end when idle: a burst of
// requests that each hold a worker is served at once, and afterwards the
// server is back to the one worker an idle engine keeps.
TEST_F(ApiTest, WorkersStartForABurstAndIdleOnesEnd) {
  ASSERT_EQ(call("GET", "/api/state").code, 200);
  const int before = testutil::ownThreadCount();
  if (before < 0) GTEST_SKIP() << "this system does not tell a process's threads";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A request whose client waits for "100 Continue" holds a worker until
  // its body comes.
  std::vector<doubles::Socket> held;
  for (int i = 0; i < 6; ++i) {
    auto c = doubles::dialTcp("127.0.0.1", port, std::chrono::seconds(2));
    ASSERT_TRUE(c.ok());
    // The client announces two bytes of body and holds them back until it is told to go on. They
    // are never sent, so the worker that answered 100 stays with this connection.
    std::string head = "POST /api/uievent HTTP/1.1\r\n" + host + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n";
    doubles::sendAll(c.val, head.data(), head.size());
    held.push_back(c.val);
  }
  for (auto c : held) {
    // The connection stays open, so this read runs to its limit and returns the interim answer
    // alone.
    std::string got = doubles::receiveUntilClosed(c, std::chrono::milliseconds(500));
    EXPECT_TRUE(base::startsWith(got, "HTTP/1.1 100 ")) << "each request has a worker of its own: " << got;
  }
  // Six requests are held at once and one worker was already in the first count, so at least five
  // threads must have been added.
  EXPECT_GE(testutil::ownThreadCount(), before + 5);
  EXPECT_EQ(call("GET", "/api/state").code, 200) << "a poll is answered beside them";
  // Closing ends the wait for the bodies and sets the workers free. They end only after being idle
  // for a while, which is why the check below allows ten seconds.
  for (auto c : held) doubles::closeSocket(c);
  EXPECT_TRUE(testutil::eventually([&] { return testutil::ownThreadCount() <= before; }, std::chrono::seconds(10)))
      << "threads: " << before << " before the burst, " << testutil::ownThreadCount() << " after it";
  EXPECT_EQ(call("GET", "/api/state").code, 200);
}

// A request that comes in pieces, with pauses shorter than the server's
// read time-out, is answered once whole, exactly as one sent at once; so
// is the request behind it on the same connection.
TEST_F(ApiTest, ARequestThatComesInPiecesIsAnsweredOnceWhole) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string last = "GET /api/state HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  // The number goes into the event text, so the journal shows which case arrived and an earlier
  // report cannot pass for a later one.
  auto event = [](int n) { return R"({"event":"окно кусками )" + std::to_string(n) + R"("})"; };
  auto sized = [&](int n) {
    // The length is counted in bytes, as HTTP wants it. The Cyrillic letters take two bytes each,
    // so a count of characters would come out too small.
    std::string body = event(n);
    return "POST /api/uievent HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto hexLine = [](size_t size) {
    char text[24];
    // Chunk sizes are hexadecimal, so 10 bytes become the line "a". The buffer holds the 16 digits
    // of a 64-bit size with the line end and the terminating zero.
    std::snprintf(text, sizeof text, "%zx\r\n", size);
    return std::string(text);
  };
  auto chunked = [&](int n) {
    std::string body = event(n);
    // The first 10 bytes are the text up to the opening quote of the event, so the second chunk
    // begins with the event itself.
    std::string a = body.substr(0, 10), b = body.substr(10);
    return "POST /api/uievent HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
           hexLine(a.size()) + a + "\r\n" + hexLine(b.size()) + b + "\r\n0\r\n\r\n";
  };
  struct Case {
    std::string first;
    std::vector<std::string> cutsAfter;  // the text is cut after each of these, in order
    bool byteByByte = false;
  } cases[] = {
      {sized(1), {"POST /ap"}},                                  // in the request line
      {sized(2), {host, "Content-Type: app"}},                   // between and in header lines
      {sized(3), {"\r\n\r\n"}},                                  // the head, then the body
      {sized(4), {"\r\n\r\n{\"ev", "кус"}},                      // the body in three
      {chunked(5), {"chunked\r\n\r\n", "\r\n", "окно", "\r\n0\r\n"}},  // in and between chunks
      {sized(6), {"\"}", "GET /api/st", "Connection: cl"}},      // the request behind it
      {sized(7), {}, true},                                      // a byte at a time
  };
  int n = 0;
  for (const auto& c : cases) {
    // The number doubles as the one inside the event text, so a case must stand at the position it
    // passes to sized() or chunked().
    ++n;
    SCOPED_TRACE(n);
    const std::string text = c.first + last;
    std::vector<std::string> pieces;
    if (c.byteByByte) {
      // This cuts between the two bytes of a Cyrillic letter as well, so the server may not treat
      // a piece as whole text.
      for (char ch : c.first) pieces.push_back(std::string(1, ch));
      pieces.push_back(last);
    } else {
      size_t at = 0;
      for (const auto& mark : c.cutsAfter) {
        // Each mark is looked for from the end of the last cut. In the chunked case the second
        // mark, a bare line end, is thus the one after the first chunk's size and not one in the
        // head.
        size_t p = text.find(mark, at);
        ASSERT_NE(p, std::string::npos) << mark;
        pieces.push_back(text.substr(at, p + mark.size() - at));
        at = p + mark.size();
      }
      pieces.push_back(text.substr(at));
    }
    auto conn = doubles::dialTcp("127.0.0.1", port, std::chrono::seconds(2));
    ASSERT_TRUE(conn.ok()) << conn.err.str();
    for (const auto& piece : pieces) {
      doubles::sendAll(conn.val, piece.data(), piece.size());
      // The pause makes it likely that each piece arrives as a read of its own, since pieces sent
      // close together could be joined on the way.
      std::this_thread::sleep_for(std::chrono::milliseconds(c.byteByByte ? 5 : 150));
    }
    std::string answers = doubles::receiveUntilClosed(conn.val, std::chrono::seconds(4));
    doubles::closeSocket(conn.val);
    EXPECT_TRUE(base::startsWith(answers, "HTTP/1.1 200 ")) << answers;
    // The search starts at 1 to step over the status line at the very beginning and find that of
    // the second answer.
    size_t second = answers.find("HTTP/1.1 200 ", 1);
    EXPECT_NE(second, std::string::npos) << answers;
    EXPECT_TRUE(base::contains(answers.substr(0, second), "{\"ok\":true}")) << answers;
    // substr() throws when it starts past the end. If the second answer is missing, the whole text
    // is searched and the failed check above tells the story.
    EXPECT_TRUE(base::contains(answers.substr(second == std::string::npos ? 0 : second), "\"version\"")) << answers;
    // The answer is ok even for a body that makes no sense, so it is the event in the journal that
    // proves the body was put together correctly.
    EXPECT_TRUE(testutil::eventually([&] { return base::contains(journal(), "отчёт: окно кусками " + std::to_string(n)); }))
        << "the body did not arrive whole";
  }
}

// The server's waits, as they always were: a connection that sends nothing
// is closed after the keep-alive wait (5 s) without a word; a request whose
// rest does not come is answered 400 once the read wait (5 s) has passed
// since its last byte, and its connection is kept for the next request.
TEST_F(ApiTest, TheServerWaitsForANextRequestAndForTheRestOfOne) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  auto idle = doubles::dialTcp("127.0.0.1", port, std::chrono::seconds(2));
  auto partial = doubles::dialTcp("127.0.0.1", port, std::chrono::seconds(2));
  ASSERT_TRUE(idle.ok() && partial.ok());
  auto t0 = std::chrono::steady_clock::now();
  // The head has its request line and the Host, but the blank line that would end it is missing.
  std::string part = "GET /api/state HTTP/1.1\r\n" + host;
  doubles::sendAll(partial.val, part.data(), part.size());
  // The silent connection is watched on another thread, so that both waits run side by side and
  // each is timed from the same start.
  auto idleDone = std::async(std::launch::async, [&] {
    std::string got = doubles::receiveUntilClosed(idle.val, std::chrono::seconds(9));
    return std::make_pair(got, std::chrono::steady_clock::now() - t0);
  });
  // The 400 comes first; the connection then waits for a next request.
  std::string answer;
  // The connection stays open after the 400, so a read until it closes would last too long and
  // spoil the timing. Short reads are added up until the blank line and the body beginning with
  // 400 are there.
  while (!base::contains(answer, "\r\n\r\n400 ") && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(9))
    answer += doubles::receiveUntilClosed(partial.val, std::chrono::milliseconds(100));
  auto answeredAfter = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(base::startsWith(answer, "HTTP/1.1 400 ")) << answer;
  // The lower limit leaves 100 ms for differences between the clocks and timers involved. The
  // upper one leaves two seconds for a busy machine.
  EXPECT_GE(answeredAfter, std::chrono::milliseconds(4900));
  EXPECT_LT(answeredAfter, std::chrono::milliseconds(7000));
  std::string next = "GET /api/state HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  // A full answer to this request shows that the 400 left the connection usable and that the
  // unfinished head was dropped, not joined with the new one.
  doubles::sendAll(partial.val, next.data(), next.size());
  std::string more = doubles::receiveUntilClosed(partial.val, std::chrono::seconds(4));
  EXPECT_TRUE(base::startsWith(more, "HTTP/1.1 200 ")) << more;
  auto [idleGot, idleClosedAfter] = idleDone.get();
  EXPECT_EQ(idleGot, "");
  EXPECT_GE(idleClosedAfter, std::chrono::milliseconds(4900));
  EXPECT_LT(idleClosedAfter, std::chrono::milliseconds(7000)) << "the idle connection was not closed";
  doubles::closeSocket(idle.val);
  doubles::closeSocket(partial.val);
}

// A stop closes at once every connection that waits: for its first
// request, for the rest of one, or for its next after one was answered.
TEST_F(ApiTest, AStopClosesWaitingConnectionsAtOnce) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<doubles::Socket> conns;
  for (int i = 0; i < 3; ++i) {
    auto c = doubles::dialTcp("127.0.0.1", port, std::chrono::seconds(2));
    ASSERT_TRUE(c.ok()) << c.err.str();
    conns.push_back(c.val);
  }
  // Connection 0 sends nothing, connection 1 the start of a head, and connection 2 a whole
  // request. That gives the three kinds of waiting described above.
  std::string part = "GET /api/state HTTP/1.1\r\n" + host;
  doubles::sendAll(conns[1], part.data(), part.size());
  std::string whole = part + "\r\n";
  doubles::sendAll(conns[2], whole.data(), whole.size());
  std::string first;
  while (!base::contains(first, "\"version\"")) {
    std::string got = doubles::receiveUntilClosed(conns[2], std::chrono::milliseconds(100));
    // Nothing within 100 ms ends the test here, so the loop cannot run forever when no answer
    // comes.
    ASSERT_FALSE(got.empty()) << first;
    first += got;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all three wait now
  auto t0 = std::chrono::steady_clock::now();
  // TearDown stops the same server once more, so a second stop has to be harmless.
  api->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "the stop itself";
  for (size_t i = 0; i < conns.size(); ++i) {
    auto t1 = std::chrono::steady_clock::now();
    // Returns as soon as the server's close is seen. A connection left open would run into the
    // three seconds and fail the one-second check.
    doubles::receiveUntilClosed(conns[i], std::chrono::seconds(3));
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(1)) << "connection " << i << " still open";
    doubles::closeSocket(conns[i]);
  }
}

// One long action (a code request to a server that never answers its
// handshakes) and a few requests that keep a worker each (their clients
// wait for "100 Continue" and then send nothing) leave workers for the
// page: ten polls at once are answered while the action still runs.
TEST_F(ApiTest, ThePagesPollsAreAnsweredBesideALongActionAndSlowRequests) {
  doubles::Listener silent;
  ASSERT_TRUE(silent.ok());
  base::Settings cfg = base::settings();
  std::string hostPort = "127.0.0.1:" + std::to_string(silent.port());
  // All four entries lead to the silent listener, so no other host can answer and end the action
  // early.
  cfg.apiHosts = {hostPort, hostPort, hostPort, hostPort};
  base::setSettings(cfg);
  const acct::Timeouts was = acct::timeouts();
  // Shortened so that the action gives up in the time a test can afford, yet lasts long enough for
  // the polls below. These are not renewed by SetUp, so the old values are put back at the end.
  acct::setTimeouts(acct::Timeouts{std::chrono::milliseconds(1000), std::chrono::milliseconds(700), was.request});
  // The request returns only when the action has ended, so it needs a thread of its own while the
  // test goes on.
  auto action = std::async(std::launch::async, [&] { return post("/api/login/request", R"({"login":"+79001234567"})"); });
  // The polls mean something only while the action runs, so its busy text is waited for first.
  ASSERT_TRUE(testutil::eventually([&] { return post("/api/state")["busy"] == "Отправляем код…"; }));

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<doubles::Socket> slow;
  for (int i = 0; i < 4; ++i) {
    auto c = doubles::dialTcp("127.0.0.1", port, std::chrono::seconds(2));
    ASSERT_TRUE(c.ok());
    std::string head = "POST /api/uievent HTTP/1.1\r\n" + host + "Content-Length: 20\r\nExpect: 100-continue\r\n\r\n";
    doubles::sendAll(c.val, head.data(), head.size());
    slow.push_back(c.val);
  }
  for (auto s : slow) {
    // An interim answer on each connection shows that a worker has taken the request and now waits
    // for the 20 bytes that never come.
    std::string got = doubles::receiveUntilClosed(s, std::chrono::milliseconds(500));
    EXPECT_TRUE(base::startsWith(got, "HTTP/1.1 100 ")) << "a worker reads its body now: " << got;
  }
  std::vector<std::future<std::string>> polls;
  for (int i = 0; i < 10; ++i)
    polls.push_back(std::async(std::launch::async, [&] { return post("/api/state")["busy"].get<std::string>(); }));
  // The busy text in an answer is the proof of order: had the poll waited for the action, the text
  // would be gone by then.
  for (auto& p : polls) EXPECT_EQ(p.get(), "Отправляем код…") << "a poll was answered only after the action";
  base::Json done = action.get();
  EXPECT_EQ(done["busy"], "");
  // A server that accepts the connection but never finishes the handshake is reported in the same
  // words as one that cannot be reached.
  EXPECT_EQ(done["error"], "Нет связи с сервером. Проверьте интернет и попробуйте ещё раз.");
  acct::setTimeouts(was);
  for (auto s : slow) doubles::closeSocket(s);
}
