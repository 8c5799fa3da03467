// The service double itself. The file is built twice: against the double
// in this process (service_double_test) and against service_double_server
// through the remote build (service_double_test_remote, run by
// with-remote-double.sh), so both keep the behaviour tests rely on. The
// control API and the remote build's own rules are tested in the second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "acct/client.h"
#include "acct/dns.h"
#include "acct/subscription.h"
#include "base/http.h"
#include "base/json.h"
#include "doubles/service/service_env.h"
#include "platform/env.h"

using namespace nerio;
using doubles::Answer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// The tests index this list up to 3, and RequestsAreKeptInOrderUntilCleared counts on exactly four
// names, so a change in its length breaks them.
const auto kApi = doubles::ServiceDouble::apiHostNames();

// Goes through the account client and hands it no CA file or resolver; both come from the settings
// in force, so `env` must still be alive. The presence of a body picks the method: an empty string
// is still a POST, and only nullopt gives a GET.
base::Result<acct::resp> get(const doubles::ServiceEnv& env, const std::string& host, const std::string& target,
                             const std::optional<std::string>& body = std::nullopt) {
  return acct::doRequest(body ? "POST" : "GET", "https://" + env.svc.addr(host) + target, body, milliseconds(5000));
}

// gtest builds a new fixture object for each test, so every test has its own env and starts with
// no scripted answers and no recorded requests.
class ServiceDoubleTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests below can use `env`
  // without checking it again.
  void SetUp() override { ASSERT_TRUE(env.ok()) << env.error(); }
  doubles::ServiceEnv env;
};

TEST_F(ServiceDoubleTest, AScriptedAnswerArrivesAsScripted) {
  // An answer for a named host beats one for "" (every host), even though the general one is added
  // later. That is why kApi[1] gives 201 below and kApi[0] gives 202.
  env.svc.on(kApi[1], "/a", Answer(201, "made").type("text/plain").header("X-One", "1").after(milliseconds(300)));
  env.svc.on("", "/a", Answer(202, "others"));
  auto t0 = steady_clock::now();
  auto r = get(env, kApi[1], "/a");
  ASSERT_TRUE(r.ok()) << r.err.str();
  // Only a lower bound is checked, so a slow machine cannot fail this.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(300));
  EXPECT_EQ(r.val.code, 201);
  EXPECT_EQ(r.val.body, "made");
  EXPECT_EQ(r.val.header("Content-Type"), "text/plain");
  // The header was scripted as "X-One"; looking it up in lower case shows that the lookup ignores
  // case.
  EXPECT_EQ(r.val.header("x-one"), "1");
  auto other = get(env, kApi[0], "/a");
  ASSERT_TRUE(other.ok()) << other.err.str();
  EXPECT_EQ(other.val.code, 202);
  // A path without a script still gets a proper HTTP answer, so the call itself succeeds and only
  // the status tells.
  auto none = get(env, kApi[0], "/b");
  ASSERT_TRUE(none.ok()) << none.err.str();
  EXPECT_EQ(none.val.code, 404);
}

TEST_F(ServiceDoubleTest, ACutAnswerEndsEarly) {
  env.svc.on("", "/cut", Answer(200, std::string(5000, 'x')).cut(100));
  auto r = get(env, kApi[0], "/cut");
  // Both endings are right: the client may report the broken transfer as an error, or hand over
  // the 100 of 5000 bytes that came. What must not happen is a successful result of some other
  // length.
  EXPECT_TRUE(!r.ok() || r.val.body.size() == 100) << r.val.body.size();
}

TEST_F(ServiceDoubleTest, ADrippedAnswerArrivesWholeInPiecesOverTime) {
  const std::string body(40'000, 'd');
  env.svc.on("", "/slow", Answer(200, body).drip(4, milliseconds(400)));
  int pieces = 0;
  std::string got;
  auto t0 = steady_clock::now();
  auto r = acct::download(
      "https://" + env.svc.addr(kApi[1]) + "/slow",
      [&](std::string_view p) {
        ++pieces;
        got += p;
        return true;
      },
      milliseconds(10000));
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(got, body);
  // One piece sent may reach the callback in several parts, so the count can be above 4 but not
  // below it.
  EXPECT_GE(pieces, 4);
  EXPECT_GE(steady_clock::now() - t0, milliseconds(300)) << "three pauses of 100 ms";
}

TEST_F(ServiceDoubleTest, BytesThatAreNotUtf8TravelBothWays) {
  // The length has to be given. The third byte is zero, and a string built from the bare literal
  // would stop there with 2 bytes instead of 10.
  const std::string bin("\xff\xfe\x00\x80 ok \xc0\xaf", 10);
  env.svc.on("", "/bin", Answer(200, bin).type("application/octet-stream").header("X-Bin", "\xe9t\xe9"));
  // The body makes this a POST. The target carries escaped bytes that are not UTF-8 either, so the
  // query is tried along with the body and the header.
  auto r = get(env, kApi[2], "/bin?k=%FF%00v&plain=1", bin);
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.body, bin);
  EXPECT_EQ(r.val.header("X-Bin"), "\xe9t\xe9");
  // Records are looked up by path alone: "/bin" finds the request although it was sent with a
  // query.
  auto got = env.svc.requests("/bin");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].host, kApi[2]);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, bin);
  EXPECT_EQ(got[0].query, "k=%FF%00v&plain=1");
  // `query` keeps the text as it was sent, while `param` decodes it: "%FF%00v" becomes the three
  // bytes FF, 00 and "v". The expected string needs its length for the same reason as `bin`.
  EXPECT_EQ(got[0].param("k"), std::string("\xff\0v", 3));
  EXPECT_EQ(got[0].param("plain"), "1");
  // get() passes no content type, so this one is what the account client puts on a request with a
  // body.
  EXPECT_EQ(got[0].header("content-type"), "application/json");
}

TEST_F(ServiceDoubleTest, RequestsAreKeptInOrderUntilCleared) {
  // The requests go out one after another to different hosts, so the order expected below is
  // known, and it must hold across hosts and not just within one.
  for (size_t i = 0; i < kApi.size(); ++i) ASSERT_TRUE(get(env, kApi[i], "/n?i=" + std::to_string(i)).ok());
  ASSERT_TRUE(get(env, kApi[0], "/other").ok());
  auto all = env.svc.requests();
  // Four requests for "/n", one per host, and one for "/other".
  ASSERT_EQ(all.size(), 5u);
  auto n = env.svc.requests("/n");
  ASSERT_EQ(n.size(), 4u);
  for (size_t i = 0; i < n.size(); ++i) {
    EXPECT_EQ(n[i].host, kApi[i]);
    EXPECT_EQ(n[i].param("i"), std::to_string(i));
  }
  env.svc.clearRequests();
  EXPECT_TRUE(env.svc.requests().empty());
}

TEST_F(ServiceDoubleTest, SignedEnvelopesVerifyUnderTheKeyInForce) {
  // VerifyChannels takes the envelope and no key, so the key in force has to be the double's
  // before the check below can mean anything.
  EXPECT_EQ(base::settings().channelListKey, env.svc.publicKey());
  std::string list = R"({"version":3,"templates":["vless://__KEY__@198.51.100.21:443?type=tcp#A"]})";
  auto ch = acct::VerifyChannels(env.svc.sign(list));
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Version, 3);
  // All 256 byte values, most of which are not valid UTF-8 text by themselves. The payload must be
  // the base64 of exactly these bytes, so signing may not treat its input as text.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  base::Json e = base::parseJson(env.svc.sign(bytes));
  EXPECT_EQ(base::stringMember(e, "payload"), doubles::base64(bytes));
}

TEST_F(ServiceDoubleTest, ADownHostRefusesAndResetBringsItBack) {
  env.svc.on("", "/x", Answer(200, "scripted"));
  // Shows that the script works before the reset, so the 404 at the end can only come from the
  // reset.
  ASSERT_EQ(get(env, kApi[0], "/x").val.code, 200);
  env.svc.down(kApi[2]);
  // A host that is down gives a failed call, not an HTTP error status.
  EXPECT_FALSE(get(env, kApi[2], "/x").ok());
  // The settings in force hold each host with its port, so a reset that moved a host to another
  // port would leave them pointing at nothing.
  const int port = env.svc.port(kApi[0]);

  // As before a double stops (~ServiceEnv): a pooled connection would hold
  // its server's thread for the keep-alive second.
  acct::closeIdleConnections();
  auto t0 = steady_clock::now();
  env.svc.reset();
  EXPECT_LT(steady_clock::now() - t0, milliseconds(500)) << "a reset keeps the CA and the key";
  ASSERT_TRUE(env.svc.ok()) << env.svc.error();
  EXPECT_EQ(env.svc.port(kApi[0]), port);
  EXPECT_TRUE(env.svc.requests().empty());
  // The loop includes kApi[2], which was down, so an answer from it also shows that the reset
  // brought it back.
  for (const auto& h : kApi) {
    auto r = get(env, h, "/x");
    ASSERT_TRUE(r.ok()) << h << ": " << r.err.str();
    EXPECT_EQ(r.val.code, 404) << "the script is gone";
  }
  // One request per host since the reset. The "/x" request answered before it would make the count
  // one higher if the reset had kept the records.
  EXPECT_EQ(env.svc.requests("/x").size(), kApi.size());
}

// ---- Hostile ways ------------------------------------------------------

TEST_F(ServiceDoubleTest, HostileWaysSpoilTheScriptedAnswer) {
  // An answer that a client would like to accept: a test of a spoiled answer proves little if the
  // plain one would have been refused as well.
  const std::string tempting = R"({"token":"t","key":"k"})";
  env.svc.on("", "/a", Answer(200, tempting).header("X-Kept", "1"));
  const std::string list = R"({"version":9,"templates":["vless://__KEY__@198.51.100.21:443?type=tcp#A"]})";
  env.svc.on("", "/list", Answer(200, env.svc.sign(list)));

  // An empty host and an empty path together cover every request to every host.
  env.svc.hostile("", "", doubles::Hostile::Garbage);
  auto r = get(env, kApi[0], "/a");
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.code, 200);
  // Garbage replaces the body only; the scripted status and headers still arrive.
  EXPECT_EQ(r.val.header("X-Kept"), "1");
  EXPECT_TRUE(base::parseJson(r.val.body).is_discarded()) << r.val.body;

  // The most specific setting wins; None takes one setting away.
  env.svc.hostile("", "/a", doubles::Hostile::Huge);
  // Collected through download, because doRequest stops a body at acct::kMaxBody and the end of
  // this one matters.
  std::string whole;
  auto d = acct::download(
      "https://" + env.svc.addr(kApi[1]) + "/a",
      [&](std::string_view p) {
        whole += p;
        return true;
      },
      milliseconds(10000));
  ASSERT_TRUE(d.ok()) << d.err.str();
  EXPECT_EQ(whole.size(), doubles::kHugeBody);
  // The scripted answer stands at the very end, here the last 23 bytes. Spaces before a JSON value
  // are allowed, so a client that read the whole body could still parse it, and only a limit on
  // size turns it away.
  EXPECT_EQ(whole.substr(whole.size() - tempting.size()), tempting);
  EXPECT_EQ(whole.find_first_not_of(' '), whole.size() - tempting.size()) << "only padding before it";

  // This is set for the path on every host, so it overrides the global Garbage: the body is still
  // an envelope, but one that does not verify.
  env.svc.hostile("", "/list", doubles::Hostile::BadSignature);
  EXPECT_FALSE(acct::VerifyChannels(get(env, kApi[2], "/list").val.body));
  // Host and path together beat the path alone. The list is signed anew with its version lowered
  // by one, 9 to 8, so it verifies, and only a comparison of versions can tell that it is old.
  env.svc.hostile(kApi[2], "/list", doubles::Hostile::OlderList);
  auto older = acct::VerifyChannels(get(env, kApi[2], "/list").val.body);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->Version, 8);
  EXPECT_FALSE(acct::VerifyChannels(get(env, kApi[3], "/list").val.body)) << "other hosts keep the path's setting";

  // This takes away the setting for "/list" on every host and nothing else. kApi[3] has no setting
  // of its own, so it falls back to the global Garbage.
  env.svc.hostile("", "/list", doubles::Hostile::None);
  EXPECT_TRUE(base::parseJson(get(env, kApi[3], "/list").val.body).is_discarded()) << "the global setting again";
  // calm drops the hostile settings at every level and keeps the scripted answers, as the next two
  // checks show.
  env.svc.calm();
  EXPECT_EQ(get(env, kApi[0], "/a").val.body, tempting);
  // The list is signed again for the comparison, so signing the same bytes twice has to give the
  // same envelope.
  EXPECT_EQ(get(env, kApi[2], "/list").val.body, env.svc.sign(list));
}

TEST_F(ServiceDoubleTest, APlainRedirectLandsOnThePlainPortAnsweringAsScripted) {
  env.svc.on(kApi[1], "/r", Answer(200, "over plain HTTP"));
  env.svc.hostile(kApi[1], "/r", doubles::Hostile::PlainRedirect);
  // The account client refuses the way down; a client that follows lands.
  EXPECT_FALSE(get(env, kApi[1], "/r?q=1").ok());
  // Built by hand because this client does not read the account settings: it needs the CA file and
  // the addresses of the names given to it.
  base::HttpRequest req;
  req.url = "https://" + env.svc.addr(kApi[1]) + "/r?q=1";
  req.caFile = env.svc.caFile();
  // Each entry covers one host and port. The redirect leads to the same name on another port, so
  // both ports need an entry.
  req.resolve = {env.svc.addr(kApi[1]) + ":127.0.0.1",
                 kApi[1] + ":" + std::to_string(env.svc.plainPort()) + ":127.0.0.1"};
  auto r = base::httpDo(req);
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.body, "over plain HTTP");
  auto got = env.svc.requests("/r");
  // The refusing client made one request, over TLS. The following client made two, first over TLS
  // and then on the plain port.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].plain);
  EXPECT_FALSE(got[1].plain);
  EXPECT_TRUE(got[2].plain);
  EXPECT_EQ(got[2].host, kApi[1]);
  // The redirect has to carry the query along, or a client would land on a different request.
  EXPECT_EQ(got[2].param("q"), "1");
}

TEST_F(ServiceDoubleTest, AnswersThatNeverEndAreEndedByTheClientOrTheNextSwitch) {
  env.svc.on("", "/h", Answer(200, R"({"token":"t","key":"k"})"));
  // Held sends the headers and then nothing more, so the client's own timeout is what ends the
  // call.
  env.svc.hostile("", "/h", doubles::Hostile::Held);
  auto t0 = steady_clock::now();
  auto held = acct::doRequest("GET", "https://" + env.svc.addr(kApi[0]) + "/h", std::nullopt, milliseconds(600));
  // Running out of time after the headers counts as an answer with the bytes that came, here none,
  // so a caller has to look at the body too.
  ASSERT_TRUE(held.ok()) << "the headers came: " << held.err.str();
  EXPECT_EQ(held.val.code, 200);
  EXPECT_EQ(held.val.body, "");
  // The bound lies 50 ms under the timeout of 600 ms, which leaves room for a timer that fires
  // slightly early.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(550));

  env.svc.hostile("", "/h", doubles::Hostile::Drip);
  auto drip = acct::doRequest("GET", "https://" + env.svc.addr(kApi[1]) + "/h", std::nullopt, milliseconds(1500));
  ASSERT_TRUE(drip.ok()) << drip.err.str();
  // In 1.5 seconds at this pace one or two bytes can arrive, depending on when the first is sent.
  EXPECT_GE(drip.val.body.size(), 1u);
  EXPECT_LE(drip.val.body.size(), 2u) << "a byte a second";
  // Whatever came must be the start of the scripted body, that is `{` or `{"`.
  EXPECT_EQ(drip.val.body, std::string(R"({")").substr(0, drip.val.body.size()));

  env.svc.hostile("", "/h", doubles::Hostile::Endless);
  // The timeout is long so that the size limit, not the clock, is what stops the body.
  auto endless = acct::doRequest("GET", "https://" + env.svc.addr(kApi[2]) + "/h", std::nullopt, milliseconds(20000));
  ASSERT_TRUE(endless.ok()) << endless.err.str();
  EXPECT_EQ(endless.val.body.size(), acct::kMaxBody) << "the client's cap ends it";

  // A switch ends a held answer that the client would wait long for.
  env.svc.hostile("", "/h", doubles::Hostile::Held);
  auto started = steady_clock::now();
  // The switch has to come from a second thread, since this one is blocked in doRequest until the
  // answer ends.
  std::thread later([&] {
    std::this_thread::sleep_for(milliseconds(300));
    env.svc.hostile("", "/h", doubles::Hostile::None);
  });
  auto ended = acct::doRequest("GET", "https://" + env.svc.addr(kApi[3]) + "/h", std::nullopt, milliseconds(15000));
  // Joined before any check, as a std::thread that is destroyed while still joinable ends the
  // whole program.
  later.join();
  EXPECT_TRUE(ended.ok()) << ended.err.str();
  // The bound lies between the switch at 0.3 s and the client's timeout at 15 s, so passing it
  // shows that the switch ended the answer.
  EXPECT_LT(steady_clock::now() - started, milliseconds(10000));
}

TEST_F(ServiceDoubleTest, AWrongNameIsRefusedUntilSwitchedBack) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so on Windows nothing below it runs.
  GTEST_SKIP() << "Wine's Schannel does not check the server's name";
#endif
  env.svc.on("", "/n", Answer(200, "named"));
  // Changing the certificate must keep the port, because the settings in force hold it.
  const int port = env.svc.port(kApi[0]);
  env.svc.wrongName(kApi[0], true);
  ASSERT_TRUE(env.svc.ok()) << env.svc.error();
  EXPECT_EQ(env.svc.port(kApi[0]), port);
  auto r = get(env, kApi[0], "/n");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(get(env, kApi[1], "/n").val.body, "named") << "only that host";
  // calm also undoes wrongName, and not only the hostile settings.
  env.svc.calm();
  auto back = get(env, kApi[0], "/n");
  ASSERT_TRUE(back.ok()) << back.err.str();
  EXPECT_EQ(back.val.body, "named");
}

TEST(ServiceEnvLifetime, SettingsPointAtTheDoubleAndComeBack) {
  // A copy, not a reference: base::settings() changes while the env lives, and the old values are
  // needed at the end. The inner block ends the env before the last three checks.
  const base::Settings before = base::settings();
  {
    doubles::ServiceEnv env;
    ASSERT_TRUE(env.ok()) << env.error();
    const base::Settings& s = base::settings();
    ASSERT_EQ(s.apiHosts.size(), kApi.size());
    for (size_t i = 0; i < kApi.size(); ++i) EXPECT_EQ(s.apiHosts[i], env.svc.addr(kApi[i]));
    // The site has its own name beside the API hosts, and its address is taken from the double in
    // the same way.
    EXPECT_EQ(s.siteHost, env.svc.addr(doubles::ServiceDouble::siteHostName()));
    EXPECT_EQ(s.dnsResolver, env.dns.resolver());
    EXPECT_EQ(s.caFile, env.svc.caFile());
    EXPECT_EQ(s.channelListKey, env.svc.publicKey());
    // Names resolve through the peer, the certificate through the CA file.
    env.svc.on(doubles::ServiceDouble::siteHostName(), "/channels.json", Answer(200, "site"));
    auto r = acct::doRequest("GET", "https://" + s.siteHost + "/channels.json", std::nullopt, milliseconds(5000));
    ASSERT_TRUE(r.ok()) << r.err.str();
    EXPECT_EQ(r.val.body, "site");
  }
  EXPECT_EQ(base::settings().apiHosts, before.apiHosts);
  EXPECT_EQ(base::settings().caFile, before.caFile);
  EXPECT_EQ(base::settings().dnsResolver, before.dnsResolver);
}

TEST(ServiceEnvLifetime, EveryEnvStartsFromNothing) {
  {
    // `a` leaves three traces: a scripted answer, a host that is down and a recorded request. In
    // the remote build both envs talk to the same server, so `b` is only clean if its construction
    // resets that server.
    doubles::ServiceEnv a;
    ASSERT_TRUE(a.ok()) << a.error();
    a.svc.on("", "/x", Answer(200));
    a.svc.down(kApi[0]);
    ASSERT_TRUE(get(a, kApi[1], "/x").ok());
  }
  doubles::ServiceEnv b;
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_TRUE(b.svc.requests().empty());
  // This one call checks two of the traces: kApi[0] is up again, and "/x" is no longer scripted.
  auto r = get(b, kApi[0], "/x");
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.code, 404);
}

TEST(DnsPeerLifetime, APeerAnswersItsOwnNamesUntilItEnds) {
  const base::Settings saved = base::settings();
  // Each call starts from `saved`, so the resolver is the only setting that ever differs from it.
  auto useResolver = [&](const std::string& r) {
    base::Settings s = saved;
    s.dnsResolver = r;
    base::setSettings(s);
  };
  std::string resolver;
  {
    doubles::DnsPeer peer({"own-peer.test"});
    ASSERT_TRUE(peer.ok()) << peer.error();
    resolver = peer.resolver();
    EXPECT_EQ(resolver, "127.0.0.1:" + std::to_string(peer.port()));
    useResolver(resolver);
    auto r = acct::resolveHost("own-peer.test", milliseconds(5000));
    ASSERT_TRUE(r.ok()) << r.err.str();
    EXPECT_EQ(r.val, (std::vector<std::string>{"127.0.0.1"}));
    // The name of an API host is a stranger to this peer, though a ServiceEnv's own peer would
    // answer it.
    EXPECT_FALSE(acct::resolveHost(kApi[0], milliseconds(3000)).ok()) << "only the names it was given";
  }
  useResolver(resolver);
  // The resolver still names the old address, but the peer behind it has ended with its block. The
  // short timeout limits the wait if nothing replies.
  EXPECT_FALSE(acct::resolveHost("own-peer.test", milliseconds(800)).ok());
  base::setSettings(saved);
}

// Names it is told are missing get the server's "no such name", and so do
// the names under them; any other name is refused, which is no such answer.
TEST(DnsPeerLifetime, MissingNamesAreAnsweredAsMissingAndOthersRefused) {
  doubles::DnsPeer peer({"here.test"}, {"gone.test"});
  ASSERT_TRUE(peer.ok()) << peer.error();
  // The two flags tell three outcomes apart: resolved, answered as missing, and refused, where
  // both are false. A name under a listed one follows it, as "a.here.test" and "v17.gone.test"
  // show.
  struct Case {
    const char* name;
    bool resolves, answeredMissing;
  } cases[] = {{"here.test", true, false},
               {"a.here.test", true, false},
               {"gone.test", false, true},
               {"v17.gone.test", false, true},
               {"elsewhere.test", false, false}};
  for (const auto& c : cases) {
    // Declared inside the loop so that a true from one name cannot carry over to the next.
    bool missing = false;
    auto r = acct::resolveHostOn(c.name, peer.resolver(), milliseconds(3000), &missing);
    EXPECT_EQ(r.ok(), c.resolves) << c.name << ": " << r.err.str();
    EXPECT_EQ(missing, c.answeredMissing) << c.name << ": " << r.err.str();
  }
}

#ifdef NERIO_SERVICE_DOUBLE_REMOTE

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  // The members are set before the body runs, so old_ holds the value from before this object's
  // own change.
  EnvVar(const char* name, const char* value) : name_(name), old_(platform::env(name)) { set(value); }
  ~EnvVar() { platform::setEnv(name_, old_); }
  // nullptr (or "") removes the variable.
  void set(const char* value) { platform::setEnv(name_, value ? value : ""); }

 private:
  std::string name_;
  std::string old_;
};

// A control call as a runner (or a person with curl) makes it.
base::Result<base::HttpResponse> control(const std::string& method, const std::string& route,
                                         const std::string& body) {
  // NERIO_DOUBLE, as HOST:PORT, is read on every call. Every method but GET carries a body, so the
  // DELETE case below sends an empty one.
  base::HttpRequest req;
  req.method = method;
  req.url = "http://" + platform::env("NERIO_DOUBLE") + route;
  if (method != "GET") req.body = body;
  req.timeout = milliseconds(10000);
  return base::httpDo(req);
}

TEST(ControlApi, BadCallsGetAReasonAndTheServerCarriesOn) {
  // Each row is one bad call. Malformed or unknown members give 400, an unknown host, id or route
  // gives 404, and a wrong method on a known route gives 405 with the right method in the reason.
  // A misspelt member such as "stauts" must be refused and not ignored, or a runner would get a
  // default answer without noticing.
  struct {
    const char* method;
    const char* route;
    std::string body;
    long status;
    // A part of the reason that must be there, usually the offending name or value, so that the
    // wording around it can change.
    const char* says;
  } cases[] = {
      {"POST", "/answer", R"({"path":)", 400, "not JSON"},
      {"POST", "/answer", "[]", 400, "JSON object"},
      {"POST", "/answer", "", 400, "path"},
      {"POST", "/answer", R"({"path":"/x","stauts":500})", 400, "stauts"},
      {"POST", "/answer", R"({"status":200})", 400, "\"path\" is required"},
      {"POST", "/answer", R"({"path":"/x","status":"200"})", 400, "status"},
      {"POST", "/answer", R"({"path":"/x","status":42})", 400, "status"},
      {"POST", "/answer", R"({"path":"/x","delayMs":-1})", 400, "delayMs"},
      {"POST", "/answer", R"({"path":"/x","delayMs":1e300})", 400, "delayMs"},
      {"POST", "/answer", R"({"path":"/x","cutBytes":true})", 400, "cutBytes"},
      {"POST", "/answer", R"({"path":"/x","dripPieces":-1})", 400, "dripPieces"},
      {"POST", "/answer", R"({"path":"/x","dripPieces":4,"dripMs":"slow"})", 400, "dripMs"},
      {"POST", "/answer", R"({"path":"/x","headers":[["A","b"]]})", 400, "headers"},
      {"POST", "/answer", R"({"path":"/x","body":"a","body64":"YQ=="})", 400, "both"},
      {"POST", "/answer", R"({"path":"/x","body64":"not base64!"})", 400, "body64"},
      {"POST", "/answer", R"({"path":"/x","host":"api9.test"})", 404, "api9.test"},
      {"POST", "/down", "{}", 400, "host"},
      {"POST", "/hostile", R"({"path":"/x","mode":"rude"})", 400, "rude"},
      {"POST", "/hostile", R"({"path":"/x","mode":"held","how":1})", 400, "how"},
      {"POST", "/hostile", R"({"host":"api9.test","mode":"held"})", 404, "api9.test"},
      {"POST", "/wrongName", R"({"host":""})", 400, "on"},
      {"POST", "/calm", R"({"all":true})", 400, "takes none"},
      {"POST", "/down", R"({"host":""})", 404, "no host"},
      {"POST", "/sign", R"({"payload":5})", 400, "payload"},
      {"POST", "/reset", R"({"hard":true})", 400, "takes none"},
      {"POST", "/dns/start", R"({"names":[]})", 400, "names"},
      {"POST", "/dns/start", R"({"names":["a/b"]})", 400, "a/b"},
      {"POST", "/dns/start", R"({"names":["a.test"],"missing":"b.test"})", 400, "\"missing\" must be an array"},
      {"POST", "/dns/start", R"({"names":["a.test"],"missing":["b.test",7]})", 400, "\"missing\" holds 7"},
      {"POST", "/dns/start", R"({"names":["a.test"],"missing":["b test"]})", 400, "b test"},
      {"POST", "/dns/stop", R"({"id":987654})", 404, "987654"},
      {"GET", "/reset", "", 405, "POST"},
      {"DELETE", "/info", "", 405, "GET"},
      {"GET", "/nowhere", "", 404, "/nowhere"},
      {"POST", "/", "{}", 404, "routes"},
  };
  for (const auto& c : cases) {
    auto r = control(c.method, c.route, c.body);
    // An HTTP error status is still a successful call here; a failed one would mean that the
    // server had dropped the connection or died.
    ASSERT_TRUE(r.ok()) << c.method << " " << c.route << ": " << r.err.str();
    EXPECT_EQ(r.val.code, c.status) << c.method << " " << c.route << " " << c.body;
    base::Json j = base::parseJson(r.val.body);
    std::string says = base::stringMember(j, "error");
    EXPECT_NE(says.find(c.says), std::string::npos) << c.method << " " << c.route << " " << c.body << " → " << says;
  }
  // After all the bad calls the server must still answer, and an env must still be able to start
  // on it.
  auto info = control("GET", "/info", "");
  ASSERT_TRUE(info.ok()) << info.err.str();
  EXPECT_EQ(info.val.code, 200);
  doubles::ServiceEnv env;
  ASSERT_TRUE(env.ok()) << env.error();
}

TEST(ControlApi, InfoCarriesWhatServiceEnvPutsInForce) {
  // The env comes first because its construction resets the server and starts the DNS peer, both
  // of which /info is compared with.
  doubles::ServiceEnv env;
  ASSERT_TRUE(env.ok()) << env.error();
  auto r = control("GET", "/info", "");
  ASSERT_TRUE(r.ok()) << r.err.str();
  base::Json info = base::parseJson(r.val.body);
  ASSERT_TRUE(info.is_object()) << r.val.body;
  // The server's view, as a NERIO_SETTINGS file would carry it.
  base::Settings fromInfo = base::defaultSettings();
  // applySettingsJson gives something that tests true on failure. It is applied to the defaults,
  // so a member that /info left out would keep its default and fail a comparison below.
  ASSERT_FALSE(base::applySettingsJson(fromInfo, base::dumpJson(info["settings"])));
  const base::Settings& s = base::settings();
  EXPECT_EQ(fromInfo.apiHosts, s.apiHosts);
  EXPECT_EQ(fromInfo.siteHost, s.siteHost);
  EXPECT_EQ(fromInfo.channelListURLs, s.channelListURLs);
  EXPECT_EQ(fromInfo.channelListKey, s.channelListKey);
  EXPECT_EQ(fromInfo.dnsResolver, s.dnsResolver);
  // Compared with the server's own path and not with s.caFile, which may carry the host prefix in
  // this process.
  EXPECT_EQ(fromInfo.caFile, base::stringMember(info, "caFile"));
  EXPECT_EQ(info["dns"]["port"], env.dns.port());
}

TEST(RemoteDouble, TheCaPathTakesTheHostPrefix) {
  EnvVar prefix("NERIO_HOST_PATH_PREFIX", "Z:");
  // /info gives the path as the server sees it; the prefix is put on in this process, by the
  // double.
  auto r = control("GET", "/info", "");
  ASSERT_TRUE(r.ok()) << r.err.str();
  const std::string serverPath = base::stringMember(base::parseJson(r.val.body), "caFile");
  ASSERT_EQ(serverPath.front(), '/');
  {
    doubles::ServiceDouble svc;
    ASSERT_TRUE(svc.ok()) << svc.error();
    // The prefix goes in front and the slashes turn round: "/tmp/ca.pem" would become
    // "Z:\tmp\ca.pem".
    std::string want = "Z:" + serverPath;
    std::replace(want.begin(), want.end(), '/', '\\');
    EXPECT_EQ(svc.caFile(), want);
    EXPECT_EQ(svc.settings(base::Settings{}).caFile, want);
  }
  prefix.set(nullptr);
  // A new double is built because the one above was made while the prefix was set. Without a
  // prefix the server's path is used unchanged.
  doubles::ServiceDouble svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  EXPECT_EQ(svc.caFile(), serverPath);
}

TEST(RemoteDouble, WithoutAServerItSaysWhatToDo) {
  EnvVar addr("NERIO_DOUBLE", nullptr);
  {
    // Construction does not throw without a server; it leaves a reason in error(). Calls made on
    // such a double do throw, so a test that skipped ok() cannot run on unnoticed.
    doubles::ServiceEnv env;
    ASSERT_FALSE(env.ok());
    EXPECT_NE(env.error().find("NERIO_DOUBLE is not set"), std::string::npos) << env.error();
    EXPECT_NE(env.error().find("with-remote-double.sh"), std::string::npos) << env.error();
    EXPECT_THROW(env.svc.requests(), std::runtime_error);
    EXPECT_THROW(env.svc.on("", "/x", Answer(200)), std::runtime_error);
  }
  // A port nothing listens on (the first, never given to a program).
  addr.set("127.0.0.1:1");
  doubles::ServiceDouble svc;
  ASSERT_FALSE(svc.ok());
  EXPECT_NE(svc.error().find("does not answer"), std::string::npos) << svc.error();
  // The DNS peer is reached through the same server, so it fails too and names the address it
  // tried.
  doubles::DnsPeer peer({"x.test"});
  ASSERT_FALSE(peer.ok());
  EXPECT_NE(peer.error().find("127.0.0.1:1"), std::string::npos) << peer.error();
  addr.set("somewhere");
  // An address without a port is refused for its form, with a reason that shows the form expected.
  doubles::ServiceDouble bad;
  EXPECT_NE(bad.error().find("HOST:PORT"), std::string::npos) << bad.error();
}

#endif  // NERIO_SERVICE_DOUBLE_REMOTE

}  // namespace
