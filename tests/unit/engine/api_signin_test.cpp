// Sign-in, refresh and sign-out through the local API, end to end: the
// engine's routes, the account client and the service double.
#include <gtest/gtest.h>

#include "acct/signin.h"
#include "base/http.h"
#include "base/strings.h"
#include "doubles/service/service_env.h"
#include "engine/api.h"
#include "engine/journal.h"
#include "platform/env.h"
#include "testutil/test_env.h"
#include "testutil/testutil.h"

using namespace nerio;
using doubles::Answer;

namespace {

// Serves both as the key the service double hands out and as the one the engine is expected to
// show and save, so the checks below compare against this one string.
const std::string kKey = "00000000-0000-4000-8000-000000000000";

// Members are built in declaration order, so the service double and the temporary directory exist
// before SetUp builds the App over them. They are destroyed after TearDown has taken the server
// and the App down.
class SignInApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.ok()) << env.error();
    // Connecting is not what these tests are about: no TUN (the test
    // world's default), and no core.
    engine::journalInit(dir.path());
    app = std::make_unique<engine::App>(dir.path(), dir.file("xray"), false, testEnv);
    api = std::make_unique<engine::ApiServer>(*app);
    // Port 0 lets the system pick a free port, and r.val is the port it picked. post() builds its
    // URLs from it, so the bind has to come before the first request.
    auto r = api->bind(0);
    ASSERT_TRUE(r.ok());
    port = r.val;
    api->serveInBackground();
  }
  void TearDown() override {
    // The server was built on *app, so it must stop before the App goes. The journal closes last
    // and is still open while the App is destroyed.
    api->stop();
    app.reset();
    engine::journalClose();
  }
  base::Json post(const std::string& path, const std::string& body = "") {
    base::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.body = body;
    req.headers = {"Content-Type: application/json"};
    // The answer to an action carries its outcome, so a request lasts as long as the action behind
    // it. The limit has to leave room for the service calls and for a failing connect.
    req.timeout = std::chrono::seconds(60);
    auto r = base::httpDo(req);
    EXPECT_TRUE(r.ok()) << r.err.str();
    return base::parseJson(r.val.body);
  }

  doubles::ServiceEnv env;
  testutil::TempDir dir;
  testutil::TestEnv testEnv;
  std::unique_ptr<engine::App> app;
  std::unique_ptr<engine::ApiServer> api;
  int port = 0;
};

}  // namespace

TEST_F(SignInApi, CodeSignInActivatesTheAccount) {
  // A login that does not look like one is refused at once, with no request.
  base::Json j = post("/api/login/request", R"({"login":"12345"})");
  EXPECT_EQ(j["error"], "Введите номер телефона (+7…) или почту, на которые оформлен доступ.");
  // The double keeps the requests it received by path. An empty list shows that the login was
  // turned down before anything was sent.
  EXPECT_TRUE(env.svc.requests("/auth/request").empty());

  env.svc.on("", "/auth/request", Answer(200, "{}"));
  // Spaces, brackets and dashes are dropped, which leaves 89001234567, and the leading 8 becomes
  // +7. The same +79001234567 is then both shown as pending and sent to the service.
  j = post("/api/login/request", R"({"login":"8 (900) 123-45-67"})");
  EXPECT_EQ(j["error"], "");
  EXPECT_EQ(j["step"], "code");
  EXPECT_EQ(j["pending"], "+79001234567");
  ASSERT_EQ(env.svc.requests("/auth/request").size(), 1u);
  EXPECT_EQ(env.svc.requests("/auth/request")[0].body, R"({"login":"+79001234567"})");

  env.svc.on("", "/auth/verify", Answer(400, R"({"error":"BAD_CODE"})"));
  j = post("/api/login/verify", R"({"code":"111 111"})");
  EXPECT_EQ(j["error"], "Код не подошёл. Проверьте цифры и попробуйте ещё раз.");
  EXPECT_EQ(j["step"], "code");
  EXPECT_EQ(j["busy"], "");

  // A second answer for the same path takes the place of the first, so the verify that was refused
  // above now succeeds. The key is sent in lower case and must still come out as kKey.
  env.svc.on("", "/auth/verify", Answer(200, R"({"token":"T1","key":")" + base::toLowerAscii(kKey) +
                                                 R"(","login":"+7 900 123-45-67","expire_ts":1900000000})"));
  // The subscription cannot be fetched, yet the sign-in itself has to hold.
  env.svc.on("", "/sub", Answer(503, ""));
  j = post("/api/login/verify", R"({"code":"12-34-56"})");
  // The page sends the code alone. The login comes from the pending one, and 12-34-56 is reduced
  // to its digits.
  EXPECT_EQ(env.svc.requests("/auth/verify").back().body, R"({"code":"123456","login":"+79001234567"})");
  EXPECT_EQ(j["hasKey"], true);
  EXPECT_EQ(j["key"], kKey);
  // The login shown is now the one the service returned, with its spaces, and no longer the
  // normalised pending one.
  EXPECT_EQ(j["login"], "+7 900 123-45-67");
  EXPECT_EQ(j["step"], "");
  EXPECT_EQ(j["expire"], 1900000000);
  // Signed in; the connect that follows has no core here.
  EXPECT_TRUE(base::startsWith(j["error"].get<std::string>(), "Вход выполнен, но подключиться не удалось: ")) << j["error"];
  // The file is read without waiting, so the state must be on disk before the verify is answered.
  base::Json saved = base::parseJson(testutil::readAll(dir.file("state.json")));
  EXPECT_EQ(saved["token"], "T1");
  EXPECT_EQ(saved["key"], kKey);
}

TEST_F(SignInApi, VerifyErrorsAndGoingBack) {
  // The body says bad_code but the status is 429. The message has to follow the status and speak
  // of too many attempts.
  env.svc.on("", "/auth/request", Answer(429, R"({"error":"bad_code"})"));
  EXPECT_EQ(post("/api/login/request", R"({"login":"user@Example.COM"})")["error"],
            "Слишком много попыток. Подождите немного и попробуйте снова.");
  EXPECT_EQ(env.svc.requests("/auth/request").back().body, R"({"login":"user@example.com"})");
  // With each API host name down there is no host left to fall back to, and the action ends in the
  // connection error.
  for (const auto& h : doubles::ServiceDouble::apiHostNames()) env.svc.down(h);
  EXPECT_EQ(post("/api/login/request", R"({"login":"user@example.com"})")["error"],
            "Нет связи с сервером. Проверьте интернет и попробуйте ещё раз.");
  EXPECT_EQ(post("/api/login/back")["step"], "");
}

// A wrong code keeps the code step; going back leaves it, the login and
// the error behind.
TEST_F(SignInApi, GoingBackFromTheCodeStep) {
  env.svc.on("", "/auth/request", Answer(200, "{}"));
  base::Json j = post("/api/login/request", R"({"login":"+79001234567"})");
  ASSERT_EQ(j["step"], "code");
  env.svc.on("", "/auth/verify", Answer(429, R"({"error":"bad_code"})"));
  j = post("/api/login/verify", R"({"code":"000000"})");
  EXPECT_NE(j["error"], "");
  EXPECT_EQ(j["step"], "code");
  EXPECT_EQ(j["pending"], "+79001234567");
  // Reading the state is no user action, so it must leave the error in place.
  j = post("/api/state");
  EXPECT_NE(j["error"], "") << "the error stays until the user acts";
  j = post("/api/login/back");
  EXPECT_EQ(j["step"], "");
  EXPECT_EQ(j["pending"], "");
  EXPECT_EQ(j["error"], "");
}

TEST_F(SignInApi, RefreshCountsTheServersAndSignOutTellsTheServer) {
  {
    // stateLocked() needs app->mu held. The block ends before the first request because the server
    // answers from the same state on a thread of its own.
    base::MutexLock l(app->mu);
    app->stateLocked().Key = kKey;
    app->stateLocked().Token = "T2";
  }
  env.svc.on("", "/auth/session", Answer(200, R"({"key":")" + kKey + R"("})"));
  env.svc.on("", "/sub", Answer(200, "vless://" + kKey + "@198.18.1.1:443#A\nvless://" + kKey + "@198.18.1.2:443#B\n"));
  env.svc.on("", "/auth/logout", Answer(200, "{}"));
  base::Json j = post("/api/refresh");
  EXPECT_EQ(j["error"], "");
  EXPECT_EQ(j["note"], "Серверов: 2");
  EXPECT_EQ(j["servers"], 2);

  j = post("/api/remove");
  EXPECT_EQ(j["hasKey"], false);
  // Remove may be answered before the logout has reached the service, so the request is waited
  // for. It must still carry T2, the token that belonged to the removed account.
  EXPECT_TRUE(testutil::eventually([&] { return env.svc.requests("/auth/logout").size() == 1; }));
  EXPECT_EQ(env.svc.requests("/auth/logout")[0].body, R"({"token":"T2"})");
}
