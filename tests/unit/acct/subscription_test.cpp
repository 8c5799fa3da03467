// The subscription: its body in every encoding, its expiry header and the
// host walk of its fetch.
#include "acct/subscription.h"

#include <gtest/gtest.h>

#include <random>

#include "doubles/service/service_env.h"

using namespace nerio;
using doubles::Answer;

namespace {

// The tests below rely on the order of this list: the fetch tries kApi[0] first and kApi[3] last,
// so the list needs at least four names.
const auto kApi = doubles::ServiceDouble::apiHostNames();

const std::string kLinkA =
    "vless://11111111-2222-4333-8444-555555555555@198.51.100.11:443?type=tcp&security=tls&sni=a.example#A-1";
const std::string kLinkB =
    "vless://11111111-2222-4333-8444-555555555555@srv-b.example:8443?type=ws&path=%2Fws&security=tls#B-1";
// A well-formed vless link that the parser must still drop because of its server; the test of
// usable servers counts on it being left out.
const std::string kRetired = "vless://11111111-2222-4333-8444-555555555555@203.0.113.61:443?type=tcp#Old";

// Cuts the text into pieces of width characters and ends each with CRLF, the last one too, so 100
// characters at width 76 become lines of 76 and 24. Empty text stays empty. The width must not be
// zero, or the loop never moves on.
std::string wrap(const std::string& s, size_t width) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += width) out += s.substr(i, width) + "\r\n";
  return out;
}

TEST(ParseSubscription, EveryEncodingGivesTheSameNodes) {
  std::string list = kLinkA + "\n" + kLinkB + "\n";
  std::string padded = doubles::base64(list);
  std::string unpadded = padded;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // Base64 pads only when the byte count is no multiple of three. If an edited link made the list
  // such a length, the padded and unpadded cases would be the same text and one of them would test
  // nothing.
  ASSERT_NE(unpadded, padded) << "the sample must need padding";
  std::string plainCrlf = kLinkA + "\r\n" + kLinkB + "\r\n";

  auto want = acct::ParseSubscription(list);
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(want[0].Tag, "A-1");
  EXPECT_EQ(want[1].Host, "srv-b.example");
  // The nodes of the plain list are the reference, and whole nodes are compared, so a field lost
  // in just one encoding shows up here.
  for (const std::string& body : {padded, unpadded, wrap(padded, 76), "\n  " + wrap(unpadded, 64) + "  \n",
                                   plainCrlf, "  " + list + "  "})
    EXPECT_EQ(acct::ParseSubscription(body), want) << body;
}

TEST(ParseSubscription, KeepsOnlyVlessLinksOfUsableServers) {
  // Only kLinkA may survive: the other lines are a comment, two foreign schemes, a blank line, a
  // link with an empty user, the retired server and a scheme in capitals.
  std::string body = "# header\nss://abc@1.2.3.4:8388#ss\n" + kLinkA + "\nvmess://xyz\n\nvless://@nouser:1\n" +
                     kRetired + "\nVLESS://x@y:1\n";
  auto nodes = acct::ParseSubscription(doubles::base64(body));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].Host, "198.51.100.11");
}

TEST(ParseSubscription, NothingUsable) {
  // The last body is a single NUL byte, built by length because a plain literal would be read as
  // empty text.
  for (const std::string& body : std::vector<std::string>{"", "   ", "====", "bm90aGluZyBoZXJl", "<html>503</html>",
                                                          std::string(1, '\0')})
    EXPECT_TRUE(acct::ParseSubscription(body).empty()) << body;
}

TEST(ParseSubscription, HostileInputNeverCrashes) {
  // The fixed seed gives the same bytes on each run, so a crash can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string s(rng() % 3000, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    acct::ParseSubscription(s);
    // Encoded, the same random bytes can get through the decoding and reach the link reader behind
    // it.
    acct::ParseSubscription(doubles::base64(s));
  }
  std::string huge;
  while (huge.size() < (4u << 20)) huge += kLinkA + "\n";
  // A line is 103 bytes, so 4 MiB hold over 40,000 copies. The loose bound still shows that
  // repeated links are not merged into one.
  EXPECT_GT(acct::ParseSubscription(huge).size(), 1000u);
  acct::ParseSubscription(std::string(4 << 20, 'A'));
  acct::ParseSubscription(std::string(1 << 20, '\n'));
  acct::ParseSubscription("vless://" + std::string(1 << 20, '@'));
}

TEST(UserinfoExpire, Table) {
  // The last expire entry decides, even when it is unreadable: 5 then 6 gives 6, and 12 then x
  // gives 0. The name must match whole and in lower case. Zero stands for no expiry, while a
  // negative number passes through as it is.
  struct {
    const char* header;
    int64_t want;
  } cases[] = {
      {"upload=1; download=2; total=3; expire=1767225600", 1767225600},
      {"expire=1767225600", 1767225600},
      {" expire=5 ;expire=6", 6},
      {"upload=1;download=2", 0},
      {"", 0},
      {"Expire=5", 0},
      {"expire=", 0},
      {"expire=soon", 0},
      {"expire=12; expire=x", 0},
      {"xexpire=5", 0},
      {"expire=-1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(acct::userinfoExpire(c.header), c.want) << c.header;
}

class FetchSubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.ok()) << env.error();
    // The device ID outlives a single test, so it is cleared before and after each one; otherwise
    // an ID left behind would add a dev parameter to another test's query.
    acct::setDeviceID("");
  }
  void TearDown() override { acct::setDeviceID(""); }
  doubles::ServiceEnv env;
};

TEST_F(FetchSubTest, SendsKeyZoneAndDevice) {
  env.svc.on("", "/sub", Answer(200, doubles::base64(kLinkA + "\n")));
  acct::setDeviceID("win-0123456789abcdef");
  auto r = acct::FetchSub("key/with+odd chars", "Europe/Moscow");
  ASSERT_TRUE(r.ok()) << r.err.str();
  acct::setDeviceID("");
  ASSERT_TRUE(acct::FetchSub("k", "").ok());
  auto got = env.svc.requests("/sub");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  // A space is sent as a plus sign, so a real plus in the key has to become %2B or the server
  // would read it back as a space.
  EXPECT_EQ(got[0].query, "key=key%2Fwith%2Bodd+chars&tz=Europe%2FMoscow&dev=win-0123456789abcdef");
  EXPECT_EQ(got[0].param("key"), "key/with+odd chars");
  // An empty zone and an empty device ID leave their parameters out altogether instead of sending
  // them blank.
  EXPECT_EQ(got[1].query, "key=k");
}

TEST_F(FetchSubTest, ReadsTheExpiryHeader) {
  env.svc.on("", "/sub",
             Answer(200, kLinkA + "\n").header("Subscription-Userinfo", "upload=0; download=0; expire=1767225600"));
  auto r = acct::FetchSub("k", "");
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.val.nodes.size(), 1u);
  EXPECT_EQ(r.val.expire, 1767225600);

  // Registering the same route again replaces the earlier answer. A header without an expire entry
  // leaves the expiry at 0.
  env.svc.on("", "/sub", Answer(200, kLinkA + "\n").header("Subscription-Userinfo", "upload=0; total=1"));
  EXPECT_EQ(acct::FetchSub("k", "").val.expire, 0);
}

TEST_F(FetchSubTest, RejectedAtOnce) {
  // An answer set for a named host wins over the one for the empty host name, which serves the
  // rest. The 403 is final, so the good answers of the other hosts are never asked for.
  env.svc.on(kApi[0], "/sub", Answer(403, "{}"));
  env.svc.on("", "/sub", Answer(200, kLinkA));
  auto r = acct::FetchSub("k", "");
  EXPECT_EQ(r.err, acct::ErrRejected);
  EXPECT_EQ(r.err.str(), "rejected");
  EXPECT_EQ(env.svc.requests("/sub").size(), 1u);
}

TEST_F(FetchSubTest, RejectedAfterFailingHosts) {
  env.svc.down(kApi[0]);
  env.svc.on(kApi[1], "/sub", Answer(503));
  env.svc.on(kApi[2], "/sub", Answer(403));
  env.svc.on(kApi[3], "/sub", Answer(200, kLinkA));
  EXPECT_EQ(acct::FetchSub("k", "").err, acct::ErrRejected);
  // The host that is down records no request, so the two counted are the 503 and the 403; the
  // fourth host is not reached.
  EXPECT_EQ(env.svc.requests("/sub").size(), 2u);
}

TEST_F(FetchSubTest, EmptyListGoesOnToTheNextHost) {
  // A 200 without a usable link counts as a failure of that host, just like the 404 after it, and
  // the walk goes on to the third.
  env.svc.on(kApi[0], "/sub", Answer(200, doubles::base64("nothing usable\n")));
  env.svc.on(kApi[1], "/sub", Answer(404));
  env.svc.on(kApi[2], "/sub", Answer(200, kLinkB + "\n"));
  auto r = acct::FetchSub("k", "");
  ASSERT_TRUE(r.ok()) << r.err.str();
  ASSERT_EQ(r.val.nodes.size(), 1u);
  EXPECT_EQ(r.val.nodes[0].Host, "srv-b.example");
}

TEST_F(FetchSubTest, TheLastHostsErrorIsReturned) {
  struct {
    Answer last;
    const char* want;
  } cases[] = {{Answer(200, "no links"), "пустая подписка"}, {Answer(500), "http 500"}, {Answer(404), "http 404"}};
  for (const auto& c : cases) {
    env.svc.on("", "/sub", Answer(200, ""));
    // The first three hosts give an empty body, so the 500 and 404 texts can only come from the
    // fourth.
    env.svc.on(kApi[3], "/sub", c.last);
    auto r = acct::FetchSub("k", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.str(), c.want);
  }
  for (const auto& h : kApi) env.svc.down(h);
  auto r = acct::FetchSub("k", "");
  ASSERT_FALSE(r.ok());
  // With all hosts down, the text must name the last one tried, but not the query of its URL,
  // since that carries the key.
  EXPECT_NE(r.err.str().find("api4.test"), std::string::npos) << r.err.str();
  EXPECT_EQ(r.err.str().find("key="), std::string::npos) << "the key stays out of error texts";
}

}  // namespace
