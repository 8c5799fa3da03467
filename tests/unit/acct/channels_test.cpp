// The signed channel list: verification, payload rules and the parallel
// fetch from four addresses.
#include <gtest/gtest.h>

#include <random>

#include "acct/subscription.h"
#include "base/json.h"
#include "doubles/service/service_env.h"

using namespace nerio;
using doubles::Answer;

namespace {

// The __KEY__ marker stays in the templates that verification returns, so tests compare with these
// strings unchanged. It is also what makes an entry usable: one without it is dropped from the
// list.
const std::string kTemplate =
    "vless://__KEY__@198.51.100.21:443?type=tcp&security=reality&pbk=Qm9udXNQbGFjZWhvbGRlcktleU9uZUZvck5lcmlvMDE"
    "&sid=0a1b2c3d4e5f6071&sni=www.cover.example#DE-1";
const std::string kTemplate2 = "vless://__KEY__@198.51.100.22:2096?type=raw&security=tls#RU-WL";

// `extra` is spliced in as raw text after the templates array, so it must bring its own leading
// comma. payload(5) gives {"version":5,"templates":["..."]}, the smallest list that is accepted.
std::string payload(int64_t version, const std::string& extra = "") {
  return "{\"version\":" + std::to_string(version) + ",\"templates\":[\"" + kTemplate + "\"]" + extra + "}";
}

// Tests that only verify run against the double's key, without servers.
class ChannelListTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a double that did not start is
  // reported once and not as a string of refused lists.
  void SetUp() override {
    ASSERT_TRUE(env.ok()) << env.error();
  }
  // Signs whatever text it is given, valid or not, so a refusal seen through this helper comes
  // from the payload rules and not from the signature.
  std::optional<acct::Channels> verify(const std::string& p) { return acct::VerifyChannels(env.svc.sign(p)); }
  doubles::ServiceEnv env;
};

TEST_F(ChannelListTest, AValidList) {
  // The uneven spacing and the "<" and "&" inside are deliberate: parsing this and writing it out
  // again could change the bytes, and the last check below compares the text byte for byte.
  std::string settings = R"({ "windowsTun" : false,"reserveNodes":["RU-WL","SPB"], "x":{"<":"&"} })";
  auto ch = verify(R"({"version":7,"templates":[")" + kTemplate + R"(",")" + kTemplate2 +
                   R"("],"settings":)" + settings + "}");
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Version, 7);
  EXPECT_EQ(ch->Templates, (std::vector<std::string>{kTemplate, kTemplate2}));
  EXPECT_EQ(ch->Reserve, (std::vector<std::string>{"RU-WL", "SPB"}));
  EXPECT_TRUE(ch->TunOff);
  // "windowsBigProbeSec" is missing from these settings, so this is the default.
  EXPECT_EQ(ch->BigProbeSec, 20);
  EXPECT_EQ(ch->Settings, settings) << "kept exactly as received";
}

// The raw "settings" text is found by the member's name as JSON reads it,
// however it is escaped, and strings before it are skipped whole.
TEST_F(ChannelListTest, TheSettingsTextIsFoundByItsDecodedName) {
  // `want` is the raw text of the value, or empty when no member's name decodes to exactly
  // "settings". The third case puts an escaped quote and brackets into an earlier name and value,
  // which would mislead a scan that merely counts brackets. In the fourth, a name with a NUL after
  // "settings" is a different name, although a comparison of C strings would take the two as equal
  // and give {"d":4}.
  struct {
    std::string extra;
    std::string want;
  } cases[] = {
      {R"(,"sett\u0069ngs":{"a":1})", R"({"a":1})"},
      {R"(,"\u0073ettings" : {"g": "}"})", R"({"g": "}"})"},
      {R"(,"x\"}{[":"\"}]","settings":{"b":"\u00e9\\"})", R"({"b":"\u00e9\\"})"},
      {R"(,"settings":{"c":3},"settings\u0000":{"d":4})", R"({"c":3})"},
      {R"(,"Settings":{"e":5})", ""},
      {R"(,"settings ":{"f":6})", ""},
  };
  for (const auto& c : cases) {
    auto ch = verify(payload(1, c.extra));
    ASSERT_TRUE(ch) << c.extra;
    EXPECT_EQ(ch->Settings, c.want) << c.extra;
  }
}

TEST_F(ChannelListTest, AListChangedAfterSigningIsRefused) {
  std::string p = payload(5);
  ASSERT_TRUE(verify(p));
  base::Json env_ = base::parseJson(env.svc.sign(p));
  // Flipping the lowest bit always gives a different byte, and every seventh byte is tried, so the
  // damage falls on names, punctuation and template text alike. The changed payload is encoded
  // afresh, which leaves the envelope well formed with the old signature in it: only the signature
  // check can catch the changes that still parse.
  for (size_t i = 0; i < p.size(); i += 7) {
    std::string bad = p;
    bad[i] = static_cast<char>(bad[i] ^ 1);
    base::Json e = env_;
    e["payload"] = doubles::base64(bad);
    EXPECT_FALSE(acct::VerifyChannels(base::dumpJson(e))) << "byte " << i;
  }
}

TEST_F(ChannelListTest, EnvelopeFaults) {
  std::string good = env.svc.sign(payload(5));
  base::Json e = base::parseJson(good);
  std::string p64 = e["payload"], s64 = e["sig"];
  // A genuine signature by the right key, but over version 6. Put beside the payload of version 5
  // it must fail.
  std::string otherSig = base::parseJson(env.svc.sign(payload(6)))["sig"];
  std::string unpadded = p64;
  while (unpadded.back() == '=') unpadded.pop_back();
  // Each envelope with members takes the good payload and signature and spoils or omits one of
  // them: a member missing, a signature cut short, a wrong type, a character outside base64, or
  // the URL variant of the alphabet.
  const std::vector<std::string> bodies = {
      "",
      "not json",
      "[]",
      R"({"payload":")" + p64 + "\"}",
      R"({"sig":")" + s64 + "\"}",
      R"({"payload":")" + p64 + R"(","sig":")" + otherSig + "\"}",
      R"({"payload":")" + p64 + R"(","sig":")" + s64.substr(0, 40) + "\"}",
      R"({"payload":")" + p64 + R"(","sig":5})",
      R"({"payload":)" + base::dumpJson(base::parseJson("[1]")) + R"(,"sig":")" + s64 + "\"}",
      R"({"payload":")" + p64 + "!\",\"sig\":\"" + s64 + "\"}",
      R"({"payload":"-_-_","sig":")" + s64 + "\"}",
  };
  for (const auto& b : bodies) EXPECT_FALSE(acct::VerifyChannels(b)) << b;
  // Base64 has no padding when the payload's length is a multiple of three. The stripped text
  // would then equal the good one and rightly be accepted, so the check applies only when
  // something was removed.
  if (unpadded != p64) {
    EXPECT_FALSE(acct::VerifyChannels(R"({"payload":")" + unpadded + R"(","sig":")" + s64 + "\"}"));
  }
  // Shows that the refusals above came from the faults and not from a key or envelope that never
  // worked.
  EXPECT_TRUE(acct::VerifyChannels(good));
}

TEST_F(ChannelListTest, AKeyThatIsNot32BytesRefusesEverything) {
  std::string body = env.svc.sign(payload(5));
  // The keys of 31 and 33 bytes are correct base64 and miss the length by one on either side;
  // "AAAA" decodes to just three bytes. The body was signed before the loop, so the key is the
  // only thing that changes between rounds.
  for (const std::string& key : std::vector<std::string>{"", "AAAA", doubles::base64(std::string(31, 'k')), doubles::base64(std::string(33, 'k')),
                          "not base64!"}) {
    base::Settings s = base::settings();
    s.channelListKey = key;
    base::setSettings(s);
    EXPECT_FALSE(acct::VerifyChannels(body)) << key;
  }
}

// A version must be written as an integer that is not negative and fits int64_t. So 2.0 is refused
// although its value is whole, and 18446744073709551615 because it is beyond the signed range.
// 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, and must be accepted.
TEST_F(ChannelListTest, VersionRules) {
  struct {
    std::string payload;
    bool ok;
  } cases[] = {
      {payload(0), true},
      {payload(9007199254740993), true},
      {payload(-1), false},
      {R"({"templates":[")" + kTemplate + "\"]}", false},
      {R"({"version":null,"templates":[")" + kTemplate + "\"]}", false},
      {R"({"version":"5","templates":[")" + kTemplate + "\"]}", false},
      {R"({"version":1.5,"templates":[")" + kTemplate + "\"]}", false},
      {R"({"version":2.0,"templates":[")" + kTemplate + "\"]}", false},
      {R"({"version":18446744073709551615,"templates":[")" + kTemplate + "\"]}", false},
      {R"({"version":true,"templates":[")" + kTemplate + "\"]}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.payload).has_value(), c.ok) << c.payload;
  // Zero is a real version, unlike a missing or null one.
  EXPECT_EQ(verify(payload(0))->Version, 0);
}

// Settings or "reserveNodes" that are absent or null fall back to "RU-WL". An empty array is a
// choice of its own and leaves the list with no reserve tags.
TEST_F(ChannelListTest, ReserveTags) {
  struct {
    std::string settings;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"RU-WL"}},
      {R"(,"settings":{})", {"RU-WL"}},
      {R"(,"settings":null)", {"RU-WL"}},
      {R"(,"settings":{"reserveNodes":null})", {"RU-WL"}},
      {R"(,"settings":{"reserveNodes":[]})", {}},
      {R"(,"settings":{"reserveNodes":["A","B"]})", {"A", "B"}},
  };
  for (const auto& c : cases) {
    auto ch = verify(payload(1, c.settings));
    ASSERT_TRUE(ch) << c.settings;
    EXPECT_EQ(ch->Reserve, c.want) << c.settings;
  }
}

// Only an explicit false turns TUN off; null counts as absent. For the probe interval 0 is kept as
// given, while a negative number falls back to 20.
TEST_F(ChannelListTest, TunAndBigProbe) {
  struct {
    std::string settings;
    bool tunOff;
    int64_t big;
  } cases[] = {
      {"", false, 20},
      {R"(,"settings":{"windowsTun":true})", false, 20},
      {R"(,"settings":{"windowsTun":false})", true, 20},
      {R"(,"settings":{"windowsTun":null})", false, 20},
      {R"(,"settings":{"windowsBigProbeSec":0})", false, 0},
      {R"(,"settings":{"windowsBigProbeSec":45})", false, 45},
      {R"(,"settings":{"windowsBigProbeSec":-1})", false, 20},
  };
  for (const auto& c : cases) {
    auto ch = verify(payload(1, c.settings));
    ASSERT_TRUE(ch) << c.settings;
    EXPECT_EQ(ch->TunOff, c.tunOff) << c.settings;
    EXPECT_EQ(ch->BigProbeSec, c.big) << c.settings;
  }
}

// A known member of the wrong type refuses the whole list, whereas a negative probe interval,
// right in type but out of range, only falls back to its default. No conversion is attempted: 0
// does not stand for false, nor "30" for 30.
TEST_F(ChannelListTest, MembersOfTheWrongTypeRefuseTheList) {
  for (const std::string& extra : std::vector<std::string>{R"(,"settings":[])", R"(,"settings":"x")", R"(,"settings":{"windowsTun":"false"})",
                            R"(,"settings":{"windowsTun":0})", R"(,"settings":{"windowsBigProbeSec":1.5})",
                            R"(,"settings":{"windowsBigProbeSec":"30"})", R"(,"settings":{"reserveNodes":"RU-WL"})",
                            R"(,"settings":{"reserveNodes":[1]})", R"(,"settings":{"reserveNodes":{}})"})
    EXPECT_FALSE(verify(payload(1, extra))) << extra;
  EXPECT_FALSE(verify(R"({"version":1,"templates":")" + kTemplate + "\"}"));
  EXPECT_FALSE(verify(R"({"version":1,"templates":{"a":")" + kTemplate + "\"}}"));
  // Members read elsewhere may be of any type here.
  EXPECT_TRUE(verify(payload(1, R"(,"settings":{"watchdogTickSec":"x"},"other":[1,{}])")));
}

// Unusable entries are skipped one by one: values that are not strings, a link without __KEY__ and
// a link without a host. The rest keep their order, here kTemplate2 before kTemplate. A list left
// with no usable template is refused as a whole.
TEST_F(ChannelListTest, Templates) {
  const std::string noKey = "vless://11111111-2222-4333-8444-555555555555@198.51.100.23:443?type=tcp#Fixed";
  const std::string broken = "vless://__KEY__@:443";  // no host
  auto ch = verify(R"({"version":1,"templates":[5,null,")" + noKey + R"(",")" + broken + R"(",")" + kTemplate2 +
                   R"(",")" + kTemplate + R"("]})");
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Templates, (std::vector<std::string>{kTemplate2, kTemplate}));
  EXPECT_FALSE(verify(R"({"version":1,"templates":[")" + noKey + R"("]})"));
  EXPECT_FALSE(verify(R"({"version":1,"templates":[]})"));
  EXPECT_FALSE(verify(R"({"version":1})"));
  EXPECT_FALSE(verify(R"({"version":1,"templates":null})"));
}

TEST_F(ChannelListTest, HostileInputNeverCrashes) {
  // A fixed seed gives the same inputs on every run, so a crash can be repeated.
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    std::string s(rng() % 2000, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    // The same bytes go in at three depths: as an envelope, as a correctly signed payload that
    // gets past the signature check, and straight into the payload parser. The results are
    // ignored, since only a crash or a hang would matter.
    acct::VerifyChannels(s);
    acct::VerifyChannels(env.svc.sign(s));
    acct::parseChannelPayload(s);
  }
  // Balanced brackets 100000 deep would exhaust the stack of a parser that recurses without a
  // limit.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(acct::VerifyChannels(deep));
  EXPECT_FALSE(verify(deep));
  // Here the nesting sits inside an otherwise valid list, under the member whose raw text is
  // looked for.
  EXPECT_FALSE(verify(R"({"version":1,"templates":[")" + kTemplate + R"("],"settings":)" + deep + "}"));
  std::string deepObj;
  for (int i = 0; i < 50000; ++i) deepObj += "{\"a\":";
  EXPECT_FALSE(verify(deepObj));
  EXPECT_FALSE(acct::VerifyChannels(std::string(8 << 20, '{')));
  // Sheer size is no reason to refuse: 20000 templates from the loop and one to close the array
  // make 20001. They are all identical, so this also shows that duplicates are kept at this stage.
  std::string many = R"({"version":1,"templates":[)";
  for (int i = 0; i < 20000; ++i) many += "\"" + kTemplate + "\",";
  many += "\"" + kTemplate + "\"]}";
  auto ch = verify(many);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Templates.size(), 20001u);
}

// The fetch asks the site for /channels.json and three API hosts for /app/channels.json, and each
// test decides what these four answer.
class FetchChannelsTest : public ChannelListTest {
 protected:
  void serve(const std::string& host, const std::string& path, Answer a) { env.svc.on(host, path, std::move(a)); }
  const std::string site = doubles::ServiceDouble::siteHostName();
  const std::vector<std::string> api = doubles::ServiceDouble::apiHostNames();
};

TEST_F(FetchChannelsTest, TheHighestValidVersionWins) {
  serve(site, "/channels.json", Answer(200, env.svc.sign(payload(3))));
  serve(api[0], "/app/channels.json", Answer(200, env.svc.sign(payload(5))));
  serve(api[1], "/app/channels.json", Answer(200, env.svc.sign(payload(5))));
  std::string forged = env.svc.sign(payload(9));
  // Swapping one character for 'A', or for 'B' where it already is 'A', makes sure the text really
  // changes. If this body were accepted, its version 9 would win over 5.
  forged[forged.size() / 2] = forged[forged.size() / 2] == 'A' ? 'B' : 'A';
  serve(api[2], "/app/channels.json", Answer(200, forged));
  auto ch = acct::FetchChannels();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Version, 5);
  EXPECT_EQ(env.svc.requests("/channels.json").size(), 1u);
  EXPECT_EQ(env.svc.requests("/app/channels.json").size(), 3u);
  EXPECT_TRUE(env.svc.requests("/app/channels.json")[0].header("Content-Type").empty());
}

TEST_F(FetchChannelsTest, OfEqualVersionsTheFirstToArriveStays) {
  serve(site, "/channels.json", Answer(200, env.svc.sign(payload(4, R"(,"settings":{"reserveNodes":["FIRST"]})"))));
  // Both lists are version 4 and differ only in their reserve tag, which tells whose list was
  // kept. The 700 ms delay settles the order of arrival, so a later list must have a higher
  // version to replace an earlier one.
  serve(api[0], "/app/channels.json",
        Answer(200, env.svc.sign(payload(4, R"(,"settings":{"reserveNodes":["LATER"]})"))).after(
            std::chrono::milliseconds(700)));
  auto ch = acct::FetchChannels();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Reserve, (std::vector<std::string>{"FIRST"}));
}

TEST_F(FetchChannelsTest, OnlyStatus200Counts) {
  // Both version 8 lists are properly signed and would win over version 2; their status alone
  // rules them out, even 203, which is a success code.
  serve(site, "/channels.json", Answer(203, env.svc.sign(payload(8))));
  serve(api[0], "/app/channels.json", Answer(500, env.svc.sign(payload(8))));
  serve(api[1], "/app/channels.json", Answer(200, env.svc.sign(payload(2))));
  env.svc.down(api[2]);
  auto ch = acct::FetchChannels();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Version, 2);
}

TEST_F(FetchChannelsTest, NoValidListGivesNone) {
  serve(site, "/channels.json", Answer(200, "{}"));
  serve(api[0], "/app/channels.json", Answer(404));
  // Signed correctly, but a negative version breaks the payload rules.
  serve(api[1], "/app/channels.json", Answer(200, env.svc.sign(payload(-3))));
  env.svc.down(api[2]);
  EXPECT_FALSE(acct::FetchChannels());
}

TEST_F(FetchChannelsTest, TheFourAddressesAreAskedAtOnce) {
  auto slow = [&](int v) { return Answer(200, env.svc.sign(payload(v))).after(std::chrono::milliseconds(2000)); };
  serve(site, "/channels.json", slow(1));
  // The API hosts give versions 2, 3 and 4 and the site gives 1. Getting 4 back shows that the
  // fetch did not settle for a lower version.
  for (int i = 0; i < 3; ++i) serve(api[static_cast<size_t>(i)], "/app/channels.json", slow(2 + i));
  auto t0 = std::chrono::steady_clock::now();
  auto ch = acct::FetchChannels();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Version, 4);
  EXPECT_LT(took, 5.0) << "four 2 s answers one after another would take 8 s";
}

}  // namespace
