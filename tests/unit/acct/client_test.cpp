// The account client's transport against the service double over real
// HTTPS, with names resolved by a real DNS server (dnsmasq).
#include "acct/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/settings.h"
#include "doubles/core/loopback.h"
#include "doubles/service/service_env.h"
#include "platform/env.h"
#include "testutil/testutil.h"

using namespace nerio;
using doubles::Answer;
using std::chrono::milliseconds;

namespace {

// The order matters: anyHost() walks the hosts in this order, from api1 to api4.
const auto kApi = doubles::ServiceDouble::apiHostNames();

class ClientTest : public ::testing::Test {
 protected:
  // The timeouts belong to the client as a whole and not to one request, so they are put back to
  // their defaults both before and after each test. Otherwise the short limits of one test would
  // reach the next.
  void SetUp() override {
    ASSERT_TRUE(env.ok()) << env.error();
    acct::setTimeouts(acct::Timeouts{});
  }
  void TearDown() override { acct::setTimeouts(acct::Timeouts{}); }
  // Lists the hosts in the order the double recorded their requests, which shows both the path of
  // a walk and where it stopped.
  std::vector<std::string> hostsAsked(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : env.svc.requests(path)) out.push_back(r.host);
    return out;
  }
  doubles::ServiceEnv env;
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A 5xx sends the walk on to the next host, and the first usable answer ends it: api3 and api4 are
// not asked.
TEST_F(ClientTest, WalkSkipsA5xxHost) {
  env.svc.on(kApi[0], "/x", Answer(503, "busy"));
  env.svc.on(kApi[1], "/x", Answer(200, "from api2"));
  auto r = acct::anyHost("GET", "/x", std::nullopt, milliseconds(0));
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.code, 200);
  EXPECT_EQ(r.val.body, "from api2");
  EXPECT_EQ(hostsAsked("/x"), (std::vector<std::string>{kApi[0], kApi[1]}));
}

TEST_F(ClientTest, WalkStopsAtA4xx) {
  env.svc.on(kApi[0], "/x", Answer(404, "no"));
  // An empty host name sets the answer for the hosts that have none of their own, so api1 still
  // gives its 404. Had the walk gone on, it would have brought back "others".
  env.svc.on("", "/x", Answer(200, "others"));
  auto r = acct::anyHost("GET", "/x", std::nullopt, milliseconds(0));
  // A 4xx is a final answer and not an error: the result is ok and carries the code for the caller
  // to judge.
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.code, 404);
  EXPECT_EQ(hostsAsked("/x"), (std::vector<std::string>{kApi[0]}));
}

// The errors of the earlier hosts are dropped, not joined: the message names api4 and must not
// name api3.
TEST_F(ClientTest, WalkOverDownHostsGivesTheLastHostsError) {
  for (const auto& h : kApi) env.svc.down(h);
  auto r = acct::anyHost("GET", "/x", std::nullopt, milliseconds(0));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.str().find("api4.test"), std::string::npos) << r.err.str();
  EXPECT_EQ(r.err.str().find("api3.test"), std::string::npos) << r.err.str();
}

// When no host gives a usable answer, the walk turns the last 5xx into an error. The hosts end in
// a refused connection, 500, 503 and 502, so the text is "http 502".
TEST_F(ClientTest, WalkOverFailingHostsGivesTheLastStatus) {
  env.svc.down(kApi[0]);
  env.svc.on(kApi[1], "/x", Answer(500));
  env.svc.on(kApi[2], "/x", Answer(503));
  env.svc.on(kApi[3], "/x", Answer(502));
  auto r = acct::anyHost("GET", "/x", std::nullopt, milliseconds(0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.str(), "http 502");
}

TEST_F(ClientTest, WalkWithoutHostsIsNoConnection) {
  base::Settings s = base::settings();
  // With no hosts there is neither a status nor a transport error to report, so a fixed text takes
  // their place.
  s.apiHosts.clear();
  base::setSettings(s);
  auto r = acct::anyHost("GET", "/x", std::nullopt, milliseconds(0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.str(), "нет связи");
}

// Three requests, in this order: a POST with a body, a GET, and a POST without a body. The last
// shows that Content-Type depends on the body and not on the method.
TEST_F(ClientTest, HeadersAndContentTypeOnlyWithABody) {
  env.svc.on("", "/x", Answer(200, "{}"));
  ASSERT_TRUE(acct::doRequest("POST", "https://" + env.svc.addr(kApi[0]) + "/x", std::string(R"({"a":"b"})"),
                              milliseconds(0))
                  .ok());
  acct::setUserAgent("NerioVPN-Windows/2.4.2");
  ASSERT_TRUE(acct::doRequest("GET", "https://" + env.svc.addr(kApi[0]) + "/x", std::nullopt, milliseconds(0)).ok());
  // The user agent holds for all later requests, so it goes back to the value that the first
  // request, sent before any change, is expected to carry.
  acct::setUserAgent("NerioVPN-Windows/2.0.0");
  ASSERT_TRUE(acct::doRequest("POST", "https://" + env.svc.addr(kApi[0]) + "/x", std::nullopt, milliseconds(0)).ok());
  auto got = env.svc.requests("/x");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, R"({"a":"b"})");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(got[0].header("User-Agent"), "NerioVPN-Windows/2.0.0");
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_FALSE(got[1].hasHeader("Content-Type"));
  EXPECT_EQ(got[1].header("Cache-Control"), "no-cache");
  EXPECT_EQ(got[1].header("User-Agent"), "NerioVPN-Windows/2.4.2");
  EXPECT_EQ(got[2].method, "POST");
  EXPECT_EQ(got[2].body, "");
  EXPECT_FALSE(got[2].hasHeader("Content-Type"));
}

TEST_F(ClientTest, ResponseHeadersAreReadInAnyLetterCase) {
  env.svc.on("", "/x", Answer(200, "ok").header("Subscription-Userinfo", "expire=5"));
  auto r = acct::doRequest("GET", "https://" + env.svc.addr(kApi[0]) + "/x", std::nullopt, milliseconds(0));
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.header("subscription-userinfo"), "expire=5");
  EXPECT_EQ(r.val.header("SUBSCRIPTION-USERINFO"), "expire=5");
  EXPECT_EQ(r.val.header("X-Missing"), "");
}

TEST_F(ClientTest, BodyIsCutAtOneMebibyteWithoutAnError) {
  // 2 << 20 is 2097152 bytes, twice the limit. Exactly the first 1048576 are kept, and the result
  // is still ok with code 200.
  env.svc.on("", "/big", Answer(200, std::string(2 << 20, 'x')).type("application/octet-stream"));
  auto r = acct::doRequest("GET", "https://" + env.svc.addr(kApi[0]) + "/big", std::nullopt, milliseconds(0));
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.code, 200);
  EXPECT_EQ(r.val.body.size(), 1048576u);
  // The connection cut short by the cap does not spoil the next request.
  env.svc.on("", "/small", Answer(200, "small"));
  auto again = acct::doRequest("GET", "https://" + env.svc.addr(kApi[0]) + "/small", std::nullopt, milliseconds(0));
  ASSERT_TRUE(again.ok()) << again.err.str();
  EXPECT_EQ(again.val.body, "small");
}

TEST_F(ClientTest, ABodyCutMidwayKeepsWhatWasRead) {
  // The connection breaks after 20000 of 50000 bytes. The result is still ok, so ok() does not
  // promise a complete body, and a caller has to judge that from the content.
  env.svc.on("", "/cut", Answer(200, std::string(50000, 'y')).type("application/octet-stream").cut(20000));
  auto r = acct::doRequest("GET", "https://" + env.svc.addr(kApi[0]) + "/cut", std::nullopt, milliseconds(0));
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.code, 200);
  EXPECT_EQ(r.val.body, std::string(20000, 'y'));
}

TEST_F(ClientTest, ProxyEnvironmentIsIgnored) {
  // A proxy that does not exist: any request sent to it would fail.
  const char* vars[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) platform::setEnv(v, "http://127.0.0.1:9");
  env.svc.on("", "/x", Answer(200, "direct"));
  auto r = acct::anyHost("GET", "/x", std::nullopt, milliseconds(0));
  // Cleared before the first assertion, because a failing ASSERT leaves the test at once and the
  // proxy would stay set for the tests that follow.
  for (const char* v : vars) platform::setEnv(v, "");
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.body, "direct");
}

// doRequest() reports an error only when no answer came; judging the status is left to its
// callers. So a 503 is a result here, while anyHost() takes it as a reason to try the next host.
// The 301 is given no Location and comes back as it is.
TEST_F(ClientTest, AnyStatusIsAResult) {
  for (int code : {201, 204, 301, 400, 401, 418, 429, 500, 503}) {
    env.svc.on("", "/s", Answer(code));
    auto r = acct::doRequest("GET", "https://" + env.svc.addr(kApi[0]) + "/s", std::nullopt, milliseconds(0));
    ASSERT_TRUE(r.ok()) << code << ": " << r.err.str();
    EXPECT_EQ(r.val.code, code);
  }
}

TEST_F(ClientTest, RedirectsAreFollowedThroughOurResolver) {
  // api2.test is known only to dnsmasq, so reaching it proves the stub
  // resolved the redirect's host too.
  std::string target = "https://" + env.svc.addr(kApi[1]) + "/b";
  // Both paths lead to the same target, so only the status decides what arrives there.
  env.svc.on(kApi[0], "/see-other", Answer(302).header("Location", target));
  env.svc.on(kApi[0], "/temporary", Answer(307).header("Location", target));
  env.svc.on(kApi[1], "/b", Answer(200, "landed"));
  std::string from = "https://" + env.svc.addr(kApi[0]);

  auto r = acct::doRequest("POST", from + "/see-other", std::string("{}"), milliseconds(0));
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.body, "landed");
  auto r2 = acct::doRequest("POST", from + "/temporary", std::string(R"({"k":1})"), milliseconds(0));
  ASSERT_TRUE(r2.ok()) << r2.err.str();
  auto landed = env.svc.requests("/b");
  ASSERT_EQ(landed.size(), 2u);
  EXPECT_EQ(landed[0].method, "GET");  // 302 turns a POST into a GET without a body
  EXPECT_EQ(landed[0].body, "");
  EXPECT_FALSE(landed[0].hasHeader("Content-Type"));
  EXPECT_EQ(landed[1].method, "POST");  // 307 repeats the request
  EXPECT_EQ(landed[1].body, R"({"k":1})");
}

// The refusal is an error and not a returned 302. The empty request list for /b shows that nothing
// was sent on to the second host.
TEST_F(ClientTest, RedirectToPlainHttpIsRefused) {
  env.svc.on("", "/down", Answer(302).header("Location", "http://" + env.svc.addr(kApi[1]) + "/b"));
  auto r = acct::doRequest("GET", "https://" + env.svc.addr(kApi[0]) + "/down", std::nullopt, milliseconds(0));
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(env.svc.requests("/b").empty());
}

TEST_F(ClientTest, EndlessRedirectsEnd) {
  // The relative Location leads back to the same path, so only the client's own limit on redirects
  // can end this.
  env.svc.on("", "/loop", Answer(302).header("Location", "/loop"));
  auto r = acct::doRequest("GET", "https://" + env.svc.addr(kApi[0]) + "/loop", std::nullopt, milliseconds(0));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.str().find("redirects"), std::string::npos) << r.err.str();
}

TEST_F(ClientTest, CallTimeoutReplacesTheDefault) {
  // The answer comes after 3 s and the call allows 0.4 s. Ending within 2 s shows that the call's
  // own limit was used and the answer was not waited for.
  env.svc.on("", "/slow", Answer(200, "late").after(milliseconds(3000)));
  auto t0 = std::chrono::steady_clock::now();
  auto r = acct::doRequest("GET", "https://" + env.svc.addr(kApi[0]) + "/slow", std::nullopt, milliseconds(400));
  EXPECT_FALSE(r.ok());
  EXPECT_LT(secondsSince(t0), 2.0);
}

TEST_F(ClientTest, TheTestTimeScaleShortensTheCallsOwnLimit) {
  env.svc.on("", "/slow", Answer(200, "late").after(milliseconds(5000)));
  base::Settings s = base::settings();
  s.acctTimeScale = 0.05;
  base::setSettings(s);
  auto t0 = std::chrono::steady_clock::now();
  // 12 s, as the session check asks, is 0.6 s here.
  auto r = acct::doRequest("GET", "https://" + env.svc.addr(kApi[0]) + "/slow", std::nullopt, milliseconds(12000));
  double took = secondsSince(t0);
  s.acctTimeScale = 1;
  base::setSettings(s);
  EXPECT_FALSE(r.ok());
  // The lower bound shows that the limit was scaled to 12000 * 0.05 = 600 ms and the call did not
  // simply fail at once. The upper bound lies well under the 5 s the answer takes.
  EXPECT_GE(took, 0.55);
  EXPECT_LT(took, 3.0);
}

TEST_F(ClientTest, UnknownCertificateAuthorityIsRefused) {
  if (testutil::underWine())
    GTEST_SKIP() << "Wine's Schannel completes the handshake without checking the server's certificate when the "
                    "check is left to it (no CA file given); Windows itself refuses this one";
  base::Settings s = base::settings();
  // Without the CA file the double's certificate has to stand against the system's own
  // authorities, which do not know its issuer.
  s.caFile = "";
  base::setSettings(s);
  env.svc.on("", "/x", Answer(200, "ok"));
  auto r = acct::doRequest("GET", "https://" + env.svc.addr(kApi[0]) + "/x", std::nullopt, milliseconds(0));
  EXPECT_FALSE(r.ok());
  // The handshake fails before any HTTP is sent, so the double has no request on record.
  EXPECT_TRUE(env.svc.requests("/x").empty());
}

// Twelve threads send three requests each, 36 in all. Taking the host by i % 4 puts three threads
// on each one, so requests run side by side both to the same host and to different ones.
TEST_F(ClientTest, ConcurrentRequestsShareTheClient) {
  env.svc.on("", "/x", Answer(200, "ok"));
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 12; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) {
        auto r = acct::doRequest("GET", "https://" + env.svc.addr(kApi[static_cast<size_t>(i) % 4]) + "/x",
                                 std::nullopt, milliseconds(0));
        if (r.ok() && r.val.body == "ok") ++good;
        else ADD_FAILURE() << r.err.str() << " " << r.val.code;
      }
    });
  // All threads must be joined before the count is read and before the locals they use by
  // reference go away.
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 36);
}

// Diag() is stricter than doRequest(): any status outside 200 to 299 becomes an error "http N",
// even a 301 or a 400, which the other calls return as results.
TEST_F(ClientTest, DiagSuccessIsAny2xx) {
  struct Case {
    int status;
    std::string want;  // "" = nil
  } cases[] = {{200, ""}, {204, ""}, {299, ""}, {301, "http 301"}, {400, "http 400"}, {503, "http 503"}};
  for (const auto& c : cases) {
    env.svc.on("", "/diag", Answer(c.status));
    base::Error e = acct::Diag(R"({"event":"x"})");
    EXPECT_EQ(e.ok() ? "" : e.str(), c.want) << c.status;
  }
  auto sent = env.svc.requests("/diag");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"event":"x"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST_F(ClientTest, DiagWithNoHostGivesTheTransportError) {
  for (const auto& h : kApi) env.svc.down(h);
  base::Error e = acct::Diag("{}");
  // An Error converts to true when it holds an error, the opposite of its ok().
  ASSERT_TRUE(e);
  EXPECT_NE(e.str().find("api4.test"), std::string::npos) << e.str();
}

// ---- Connection limits ---------------------------------------------------

TEST_F(ClientTest, TlsHandshakeHasItsOwnLimit) {
  // The first value limits the TCP connect and the second the TLS handshake. Only the second is
  // short here, so an end after about 1 s must come from the handshake.
  acct::setTimeouts(acct::Timeouts{milliseconds(8000), milliseconds(1000), milliseconds(20000)});
  // Completes the TCP handshake and then never says a word: the TLS
  // handshake hangs.
  doubles::Listener l("127.0.0.1", 16);
  ASSERT_TRUE(l.ok());
  auto t0 = std::chrono::steady_clock::now();
  auto r = acct::doRequest("GET", "https://127.0.0.1:" + std::to_string(l.port()) + "/", std::nullopt, milliseconds(0));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.str().find("TLS handshake timeout"), std::string::npos) << r.err.str();
  EXPECT_LT(secondsSince(t0), 4.0);  // not the 9 s of connect and TLS together
}

TEST_F(ClientTest, TcpConnectHasItsOwnLimit) {
  // The reverse of the test above: the connect gets 1 s and the handshake 8 s.
  acct::setTimeouts(acct::Timeouts{milliseconds(1000), milliseconds(8000), milliseconds(20000)});
  // Its accept queue is full: the connection attempt gets no answer.
  doubles::FullListener l;
  // The test means something only if the listener really leaves connection attempts unanswered; a
  // refused connection would fail at once without reaching the limit.
  ASSERT_TRUE(l.silent());
  auto t0 = std::chrono::steady_clock::now();
  auto r = acct::doRequest("GET", "https://127.0.0.1:" + std::to_string(l.port()) + "/", std::nullopt, milliseconds(0));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.str().find("connect"), std::string::npos) << r.err.str();
  EXPECT_LT(secondsSince(t0), 4.0);
}

// A space becomes "+", so a real plus has to become %2B to stay distinct. Text beyond ASCII is
// escaped byte by byte with capital hex digits: the two UTF-8 bytes of one Cyrillic letter give
// %D1%8F.
TEST(QueryEscape, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"abcXYZ019-_.~", "abcXYZ019-_.~"},
               {"a b", "a+b"},
               {"a+b/c?d&e=f", "a%2Bb%2Fc%3Fd%26e%3Df"},
               {"Europe/Moscow", "Europe%2FMoscow"},
               {"\xd1\x8f", "%D1%8F"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(acct::queryEscape(c.in), c.want) << c.in;
}

}  // namespace
