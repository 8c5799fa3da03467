// Sign-in, session check and logout against the service double.
#include "acct/signin.h"

#include <gtest/gtest.h>

#include "doubles/service/service_env.h"

using namespace nerio;
using doubles::Answer;

namespace {

// The API host names in the order the client tries them; there are four, which is where the
// request counts of 4 below come from. Tests give kApi[0], kApi[1] and so on different answers to
// steer a call from host to host.
const auto kApi = doubles::ServiceDouble::apiHostNames();

// An "@" makes the input a mail address: it is trimmed and lowered and keeps its inner spaces, as
// "8 800 @ mail" shows. Otherwise only ASCII digits are kept. Ten digits get +7 in front, eleven
// starting with 8 have the 8 replaced by +7, and other lengths just get a plus, so the nine digits
// 999123456 become +999123456. Lowering can change the length in bytes: ẞ takes three and ß two.
TEST(Normalize, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"8 (999) 123-45-67", "+79991234567"},
      {"  +7 999 123 45 67\t", "+79991234567"},
      {"9991234567", "+79991234567"},
      {"79991234567", "+79991234567"},
      {"89991234567", "+79991234567"},
      {"999123456", "+999123456"},
      {"380501234567", "+380501234567"},
      {"+44 20 7946 0958 ext", "+442079460958"},
      {"тел. 8-999-123-45-67", "+79991234567"},
      {"\xd9\xa1\xd9\xa2\xd9\xa3 12", "+12"},  // Arabic-Indic digits are not digits here
      {"abc", ""},
      {"", ""},
      {"   ", ""},
      {" User.Name@Example.COM ", "user.name@example.com"},
      {"\xc2\xa0Ivan@Mail.Ru\xe2\x80\x83", "ivan@mail.ru"},  // no-break and em spaces trimmed
      {"\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd@\xd0\x9f\xd0\xbe\xd1\x87\xd1\x82\xd0\xb0.\xd0\xa0\xd0\xa4",
       "\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd@\xd0\xbf\xd0\xbe\xd1\x87\xd1\x82\xd0\xb0.\xd1\x80\xd1\x84"},  // Иван@Почта.РФ
      {"8 800 @ mail", "8 800 @ mail"},
      // Every script lowers, not only Latin, Greek and Cyrillic:
      // Ḁ U+1E00, Ǆ U+01C4, ẞ U+1E9E.
      {"\xe1\xb8\x80\xc7\x84\xe1\xba\x9e@Example.com", "\xe1\xb8\x81\xc7\x86\xc3\x9f@example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(acct::Normalize(c.in), c.want) << c.in;
}

// A phone needs at least ten digits, so 999123456 with nine is refused. A mail address needs
// exactly one "@", something before it and a dot after it. The check is a loose one: "user@."
// passes.
TEST(LooksLikeLogin, Table) {
  struct {
    const char* in;
    bool want;
  } cases[] = {
      {"8 (999) 123-45-67", true}, {"9991234567", true},  {"999123456", false},      {"380501234567", true},
      {"12345678901", true},       {"1234567890", true},  {"", false},               {"abc", false},
      {"a@b.c", true},             {"A@B.RU", true},      {"@mail.ru", false},       {"user@mail", false},
      {"a@b@c.d", false},          {"user@.", true},      {"  x@y.z  ", true},       {"user@", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acct::LooksLikeLogin(c.in), c.want) << c.in;
}

TEST(ErrorValues, TextsAndIdentity) {
  struct {
    // A pointer to the named error itself, since an error built from the same text would not
    // compare equal.
    const base::Error* e;
    const char* text;
  } cases[] = {
      {&acct::ErrOffline, "Нет связи с сервером. Проверьте интернет и попробуйте ещё раз."},
      {&acct::ErrBadReply, "Сервер не ответил как надо. Попробуйте через минуту."},
      {&acct::ErrTooMany, "Слишком много попыток. Подождите немного и попробуйте снова."},
      {&acct::ErrBadCode, "Код не подошёл. Проверьте цифры и попробуйте ещё раз."},
      {&acct::ErrCodeExpired, "Код устарел. Запросите новый."},
      {&acct::ErrNoAccount,
       "Аккаунт не найден. Проверьте номер или почту — или получите доступ в Telegram-боте."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e->str(), c.text);
    // Errors must be told apart by comparing with the named objects, never by their text. The
    // identity survives being returned by value: the tests below compare the results of
    // RequestCode and Verify with these same objects.
    EXPECT_NE(*c.e, base::Error::make(c.text)) << "compared by identity, not by text";
  }
}

// The code is matched without regard to case but otherwise exactly: "BAD_Code" is known, "bad
// code" with a space is not. Whatever is unknown, not a text or not inside an object becomes
// ErrBadReply, so no row yields a success.
TEST(FromServer, Vocabulary) {
  struct {
    const char* reply;
    const base::Error* want;
  } cases[] = {
      {R"({"error":"bad_code"})", &acct::ErrBadCode},   {R"({"error":"BAD_Code"})", &acct::ErrBadCode},
      {R"({"error":"too_many"})", &acct::ErrTooMany},   {R"({"error":"expired"})", &acct::ErrCodeExpired},
      {R"({"error":"no_account"})", &acct::ErrNoAccount}, {R"({"error":"bad code"})", &acct::ErrBadReply},
      {R"({"error":""})", &acct::ErrBadReply},          {R"({"error":7})", &acct::ErrBadReply},
      {R"({"error":["bad_code"]})", &acct::ErrBadReply}, {R"({})", &acct::ErrBadReply},
      {R"(["bad_code"])", &acct::ErrBadReply},          {R"("bad_code")", &acct::ErrBadReply},
  };
  for (const auto& c : cases) EXPECT_EQ(acct::fromServer(base::parseJson(c.reply)), *c.want) << c.reply;
}

// Fractions are cut toward zero and values too large for int64_t stop at its limits:
// 18446744073709551615 gives INT64_MAX instead of wrapping to -1. A text counts only if all of it
// is a number, so "12abc" and " 12" give 0. A caller therefore cannot tell an unusable value from
// a real 0.
TEST(Num, Table) {
  struct {
    const char* json;
    int64_t want;
  } cases[] = {
      {"1735689600", 1735689600},
      {"\"1735689600\"", 1735689600},
      {"1735689600.9", 1735689600},
      {"-2.7", -2},
      {"\"-15\"", -15},
      {"\"+15\"", 15},
      {"\"12abc\"", 0},
      {"\"\"", 0},
      {"\" 12\"", 0},
      {"\"99999999999999999999\"", INT64_MAX},
      {"\"-99999999999999999999\"", INT64_MIN},
      {"18446744073709551615", INT64_MAX},
      {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN},
      {"true", 0},
      {"null", 0},
      {"{}", 0},
      {"[5]", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(acct::num(base::parseJson(c.json)), c.want) << c.json;
}

// The framework builds a new fixture for each test, so every test has its own service double, and
// answers and recorded requests do not carry over.
class SignInTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test talks to a double that did
  // not start.
  void SetUp() override { ASSERT_TRUE(env.ok()) << env.error(); }
  doubles::ServiceEnv env;
};

TEST_F(SignInTest, RequestCodeSendsTheNormalisedLogin) {
  env.svc.on("", "/auth/request", Answer(200, "{}"));
  EXPECT_TRUE(acct::RequestCode(" 8 (999) 123-45-67 ").ok());
  auto got = env.svc.requests("/auth/request");
  // ASSERT guards the indexing below. The count also shows that a 200 from the first host ends the
  // call, with no further host asked.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, R"({"login":"+79991234567"})");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
}

// The status is judged before the body. With 200 the call succeeds even if the body names an
// error, and 429 is ErrTooMany whatever the body says. For 400 and 403 the error code in the body
// decides, and a body without a usable code gives ErrBadReply.
TEST_F(SignInTest, RequestCodeOutcomes) {
  struct {
    int status;
    const char* body;
    const base::Error* want;  // nullptr: success
  } cases[] = {
      {200, "", nullptr},
      {200, R"({"error":"bad_code"})", nullptr},
      {429, R"({"error":"bad_code"})", &acct::ErrTooMany},
      {429, "", &acct::ErrTooMany},
      {400, R"({"error":"No_Account"})", &acct::ErrNoAccount},
      {403, R"({"error":"too_many"})", &acct::ErrTooMany},
      {400, R"({"error":""})", &acct::ErrBadReply},
      {400, "<html>", &acct::ErrBadReply},
      {404, "[]", &acct::ErrBadReply},
  };
  for (const auto& c : cases) {
    // Each pass replaces the answer set by the pass before.
    env.svc.on("", "/auth/request", Answer(c.status, c.body));
    base::Error e = acct::RequestCode("user@mail.ru");
    // A null want marks success and must not be dereferenced, hence the two branches.
    if (c.want) EXPECT_EQ(e, *c.want) << c.status << " " << c.body << " → " << e.str();
    else EXPECT_TRUE(e.ok()) << c.status << " " << c.body << " → " << e.str();
  }
}

TEST_F(SignInTest, RequestCodeWithEveryHostDownIsOffline) {
  for (const auto& h : kApi) env.svc.down(h);
  EXPECT_EQ(acct::RequestCode("user@mail.ru"), acct::ErrOffline);
}

TEST_F(SignInTest, RequestCodeWithEveryHostFailingIsOffline) {
  env.svc.on("", "/auth/request", Answer(503, R"({"error":"bad_code"})"));
  EXPECT_EQ(acct::RequestCode("user@mail.ru"), acct::ErrOffline);
  // One request for each host: a 503 sends the call on to the next. Since no host gave a proper
  // answer the result is ErrOffline, and the bad_code in the body has no say.
  EXPECT_EQ(env.svc.requests("/auth/request").size(), 4u);
}

TEST_F(SignInTest, VerifySendsTheFirstSixDigitsOfTheCode) {
  env.svc.on("", "/auth/verify", Answer(200, R"({"token":"t","key":"k"})"));
  // Only ASCII digits are kept, at most six. A shorter code is sent as it is: " 1a2b3 " goes out
  // as "123" and the server has to judge it. The last literal is written in two pieces because a
  // hex escape takes in every hex digit that follows, so "34" would become part of it.
  struct {
    const char* code;
    const char* sent;
  } cases[] = {{"123456", "123456"}, {"12 34-56", "123456"}, {"1234567890", "123456"}, {" 1a2b3 ", "123"},
               {"\xd9\xa1\xd9\xa2" "34", "34"}};
  for (const auto& c : cases) {
    // Drops the request of the pass before, so that the count of 1 below is for this code alone.
    // The answer set before the loop stays in force.
    env.svc.clearRequests();
    ASSERT_TRUE(acct::Verify("9991234567", c.code).ok());
    auto got = env.svc.requests("/auth/verify");
    ASSERT_EQ(got.size(), 1u);
    // The body is compared as text, so the order of the keys matters: "code" comes before "login".
    EXPECT_EQ(got[0].body, std::string(R"({"code":")") + c.sent + R"(","login":"+79991234567"})") << c.code;
  }
}

TEST_F(SignInTest, VerifySuccess) {
  struct {
    const char* reply;
    const char* login;
    int64_t expire;
  } cases[] = {
      {R"({"token":"T0k","key":"ABCDEF00-1111-4222-8333-444455556666","expire_ts":1767225600})", "+79991234567",
       1767225600},
      {R"({"token":"T0k","key":"ABCDEF00-1111-4222-8333-444455556666","expire_ts":"1767225600"})", "+79991234567",
       1767225600},
      {R"({"token":"T0k","key":"ABCDEF00-1111-4222-8333-444455556666","expire_ts":1767225600.75})", "+79991234567",
       1767225600},
      {R"({"token":"T0k","key":"ABCDEF00-1111-4222-8333-444455556666"})", "+79991234567", 0},
      {R"({"token":"T0k","key":"ABCDEF00-1111-4222-8333-444455556666","login":"Srv@X.ru"})", "Srv@X.ru", 0},
      {R"({"token":"T0k","key":"ABCDEF00-1111-4222-8333-444455556666","login":""})", "+79991234567", 0},
      {R"({"token":"T0k","key":"ABCDEF00-1111-4222-8333-444455556666","login":5})", "+79991234567", 0},
  };
  // The token is returned unchanged, while the key is lowered. The expiry may come as a number, a
  // text or a fraction, and is 0 if the reply has none.
  for (const auto& c : cases) {
    env.svc.on("", "/auth/verify", Answer(200, c.reply));
    auto r = acct::Verify("8 999 123 45 67", "123456");
    ASSERT_TRUE(r.ok()) << c.reply << ": " << r.err.str();
    EXPECT_EQ(r.val.token, "T0k");
    EXPECT_EQ(r.val.key, "abcdef00-1111-4222-8333-444455556666");
    EXPECT_EQ(r.val.login, c.login) << c.reply;
    EXPECT_EQ(r.val.expire, c.expire) << c.reply;
  }
}

// A 200 is a success only with both token and key as non-empty texts. If one is lacking, the error
// code in the same reply decides, so a key with "expired" gives ErrCodeExpired, and without a code
// it is ErrBadReply. A 429 is refused even when the body holds a complete token and key.
TEST_F(SignInTest, VerifyRefusals) {
  struct {
    int status;
    const char* body;
    const base::Error* want;
  } cases[] = {
      {200, R"({"token":"t"})", &acct::ErrBadReply},
      {200, R"({"token":"t","key":""})", &acct::ErrBadReply},
      {200, R"({"token":"","key":"k"})", &acct::ErrBadReply},
      {200, R"({"token":"t","key":5})", &acct::ErrBadReply},
      {200, R"({"key":"k","error":"expired"})", &acct::ErrCodeExpired},
      {200, "not json", &acct::ErrBadReply},
      {401, R"({"error":"Bad_Code"})", &acct::ErrBadCode},
      {401, R"({"error":"expired"})", &acct::ErrCodeExpired},
      {404, R"({"error":"no_account"})", &acct::ErrNoAccount},
      {429, R"({"token":"t","key":"k"})", &acct::ErrTooMany},
      {400, R"({"error":null})", &acct::ErrBadReply},
  };
  for (const auto& c : cases) {
    env.svc.on("", "/auth/verify", Answer(c.status, c.body));
    auto r = acct::Verify("user@mail.ru", "123456");
    EXPECT_EQ(r.err, *c.want) << c.status << " " << c.body << " → " << r.err.str();
  }
}

TEST_F(SignInTest, VerifyWithNoHostIsOffline) {
  for (const auto& h : kApi) env.svc.down(h);
  EXPECT_EQ(acct::Verify("user@mail.ru", "123456").err, acct::ErrOffline);
}

TEST_F(SignInTest, EmptyTokenIsInvalidWithoutARequest) {
  auto s = acct::CheckSession("");
  EXPECT_EQ(s.status, acct::SessionInvalid);
  // The result is known without a server, so no host may be asked.
  EXPECT_TRUE(env.svc.requests().empty());
}

// A 500 only moves the check on to the next host, but a 401 is final. The remaining hosts would
// answer with a key, so asking them would turn the result into a valid session.
TEST_F(SignInTest, SessionFailingHostThenUnauthorizedIsInvalid) {
  env.svc.on(kApi[0], "/auth/session", Answer(500));
  env.svc.on(kApi[1], "/auth/session", Answer(401));
  env.svc.on("", "/auth/session", Answer(200, R"({"key":"k"})"));
  auto s = acct::CheckSession("tok");
  EXPECT_EQ(s.status, acct::SessionInvalid);
  // Exactly two requests show that the walk stopped at the 401.
  EXPECT_EQ(env.svc.requests("/auth/session").size(), 2u);
}

TEST_F(SignInTest, SessionWithEveryHostDownIsUnknown) {
  for (const auto& h : kApi) env.svc.down(h);
  auto s = acct::CheckSession("tok");
  // A failure to reach the hosts must stay distinct from a refusal: SessionInvalid is for a 401 or
  // an empty token.
  EXPECT_EQ(s.status, acct::SessionUnknown);
}

// Three hosts give answers that cannot be used: no JSON, an empty key, and a 404 whose body would
// otherwise be good. Each is passed over, and the fourth host settles the result.
TEST_F(SignInTest, SessionSkipsUnusableAnswers) {
  env.svc.on(kApi[0], "/auth/session", Answer(200, "not json"));
  env.svc.on(kApi[1], "/auth/session", Answer(200, R"({"key":""})"));
  env.svc.on(kApi[2], "/auth/session", Answer(404, R"({"key":"k"})"));
  env.svc.on(kApi[3], "/auth/session",
             Answer(200, R"({"key":"ABC-DEF","login":"a@b.c","expire_ts":"1767225600"})"));
  // Space, plus, slash, ampersand and equals sign would all be misread or split the query if sent
  // unescaped.
  std::string token = "a b+c/d&e=f";
  auto s = acct::CheckSession(token);
  ASSERT_EQ(s.status, acct::SessionValid);
  // The reply holds no token, so this is the one passed in, unescaped.
  EXPECT_EQ(s.token, token);
  EXPECT_EQ(s.key, "abc-def");
  EXPECT_EQ(s.login, "a@b.c");
  EXPECT_EQ(s.expire, 1767225600);
  auto got = env.svc.requests("/auth/session");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].method, "GET");
  EXPECT_EQ(got[3].param("token"), token);
  // The raw query is checked as well as the decoded parameter. A space is sent as "+", so a real
  // plus has to go out as %2B or the server would read it as a space.
  EXPECT_EQ(got[3].query, "token=a+b%2Bc%2Fd%26e%3Df");
}

TEST_F(SignInTest, SessionAllUnusableIsUnknown) {
  env.svc.on("", "/auth/session", Answer(200, R"({"login":"x"})"));
  // Every host answers 200 but none gives a key. That is no proof that the token is bad, so the
  // result is SessionUnknown.
  EXPECT_EQ(acct::CheckSession("tok").status, acct::SessionUnknown);
}

TEST_F(SignInTest, LogoutSendsTheTokenAndIgnoresTheOutcome) {
  env.svc.on("", "/auth/logout", Answer(500));
  acct::Logout("tok<&>");
  auto got = env.svc.requests("/auth/logout");
  // A 500 from each host makes Logout try all four.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, R"({"token":"tok\u003c\u0026\u003e"})");
  // The second call runs with no host reachable; the test passes as long as it returns without
  // throwing.
  for (const auto& h : kApi) env.svc.down(h);
  acct::Logout("tok");  // returns without a result
}

}  // namespace
