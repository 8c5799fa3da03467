/*
 * Table-driven checks of ParseRemote, which turns a JSON text into a Remote value, and of the text
 * helpers extraRule, splitTrim and cut. BuiltinRemote() is the yardstick: a text that cannot be
 * used as a whole must give exactly those defaults, while a bad value inside a good object costs
 * only its own field. Numbers out of range are either pulled to the nearest limit or ignored,
 * depending on the key. The tests share no fixture or state, but some defaults come from the base
 * settings, so the expected values are read from there too.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "acct/remote.h"
#include "base/settings.h"

using nerio::acct::BuiltinRemote;
using nerio::acct::cut;
using nerio::acct::extraRule;
using nerio::acct::ParseRemote;
using nerio::acct::Remote;
using nerio::acct::splitTrim;
using nerio::acct::XmuxValue;
using nerio::base::Json;

namespace {

// The defaults are pinned to literals first. The loop compares with BuiltinRemote() itself, so it
// would not notice a default that had changed.
TEST(RemoteDefaults, EveryUnusableInputGivesTheDefaults) {
  const Remote d = BuiltinRemote();
  EXPECT_EQ(d.altPorts, (std::vector<int64_t>{8443, 2053, 2083, 2087, 2096}));
  EXPECT_EQ(d.dnsOther, nerio::base::settings().dnsOther);
  // Comparing two reads of the same setting would also pass with both lists empty; the count rules
  // that out.
  EXPECT_EQ(d.dnsOther.size(), 2u);
  EXPECT_EQ(d.dnsDirect, nerio::base::settings().dnsDirect);
  EXPECT_EQ(d.failoverUrl, nerio::base::settings().failoverUrl);
  EXPECT_EQ(d.h2KeepAliveSec, 20);
  EXPECT_EQ(d.xPadding, "100-1000");
  EXPECT_TRUE(d.xmux.empty());
  EXPECT_TRUE(d.extraRules.empty());
  // Valid JSON that is not an object, broken or cut-off JSON, bytes that are not UTF-8, and text
  // after a complete object. In the last input a reader that stopped at the first closing brace
  // would take the 3 and return 5 for h2KeepAliveSec instead of 20.
  for (const char* in : {"", "null", "[]", "[1,2]", "{", "{\"h2KeepAliveSec\": 3,}", "\"text\"", "42", "true",
                         "{\"a\":1} trailing", "\xff\xfe{}", "{\"h2KeepAliveSec\": 3} {}"}) {
    EXPECT_EQ(ParseRemote(in), d) << in;
  }
}

// One key at a time; every other field must keep its default.
struct NumberCase {
  const char* json;
  // A pointer to member lets one table cover every int64_t field of Remote. Flags, texts and lists
  // do not fit this type and have their own tests below.
  int64_t Remote::*field;
  int64_t want;
};

// Holds no state; it only ties the table below to the TEST_P body, which runs once for each row.
class RemoteNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(RemoteNumbers, ReadsClampsAndLeavesOthersAlone) {
  const NumberCase& c = GetParam();
  Remote got = ParseRemote(c.json);
  EXPECT_EQ(got.*c.field, c.want) << c.json;
  // The expected value is the defaults with one field replaced, so whole-value equality also
  // catches a number that lands in a second field. For {"tcpKeepAliveIdleSec": 601} that means 600
  // there and still 20 in h2KeepAliveSec.
  Remote expect = BuiltinRemote();
  expect.*c.field = c.want;
  EXPECT_EQ(got, expect) << c.json;
}

// Fractions are cut before the limits apply: 0.9 becomes 0 and stays off, where lifting first
// would give 5, and 29.99 becomes 29 and rises to 30. A wanted 20 for h2KeepAliveSec is its
// default, so those rows show a value of the wrong type being ignored. Zero does not mean off for
// every key: strikesToSwitch and waitUpKB turn it into 1, while restartCoreOnStrike and
// tcpKeepAliveIntervalSec keep it.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteNumbers,
    ::testing::Values(
        // 1..4 lifts to 5, 0 stays off, negatives clamp to 0.
        NumberCase{R"({"h2KeepAliveSec": 3})", &Remote::h2KeepAliveSec, 5},
        NumberCase{R"({"h2KeepAliveSec": 1})", &Remote::h2KeepAliveSec, 5},
        NumberCase{R"({"h2KeepAliveSec": 4.99})", &Remote::h2KeepAliveSec, 5},
        NumberCase{R"({"h2KeepAliveSec": 0.9})", &Remote::h2KeepAliveSec, 0},
        NumberCase{R"({"h2KeepAliveSec": 0})", &Remote::h2KeepAliveSec, 0},
        NumberCase{R"({"h2KeepAliveSec": -0})", &Remote::h2KeepAliveSec, 0},
        NumberCase{R"({"h2KeepAliveSec": -0.0})", &Remote::h2KeepAliveSec, 0},
        NumberCase{R"({"h2KeepAliveSec": -7})", &Remote::h2KeepAliveSec, 0},
        NumberCase{R"({"h2KeepAliveSec": 700})", &Remote::h2KeepAliveSec, 600},
        NumberCase{R"({"h2KeepAliveSec": 25.9})", &Remote::h2KeepAliveSec, 25},
        NumberCase{R"({"h2KeepAliveSec": 2.59e1})", &Remote::h2KeepAliveSec, 25},
        NumberCase{R"({"h2KeepAliveSec": "25"})", &Remote::h2KeepAliveSec, 20},
        NumberCase{R"({"h2KeepAliveSec": null})", &Remote::h2KeepAliveSec, 20},
        NumberCase{R"({"h2KeepAliveSec": true})", &Remote::h2KeepAliveSec, 20},
        NumberCase{R"({"h2KeepAliveSec": [7]})", &Remote::h2KeepAliveSec, 20},
        NumberCase{R"({"h2KeepAliveSec": "NaN"})", &Remote::h2KeepAliveSec, 20},
        // Huge numbers saturate before clamping, whatever their JSON form.
        NumberCase{R"({"h2KeepAliveSec": 1e30})", &Remote::h2KeepAliveSec, 600},
        NumberCase{R"({"h2KeepAliveSec": -1e30})", &Remote::h2KeepAliveSec, 0},
        NumberCase{R"({"h2KeepAliveSec": 1e400})", &Remote::h2KeepAliveSec, 600},
        NumberCase{R"({"h2KeepAliveSec": -1E+400})", &Remote::h2KeepAliveSec, 0},
        NumberCase{R"({"h2KeepAliveSec": 1e-400})", &Remote::h2KeepAliveSec, 0},
        NumberCase{R"({"h2KeepAliveSec": 18446744073709551615})", &Remote::h2KeepAliveSec, 600},
        NumberCase{R"({"h2KeepAliveSec": 99999999999999999999999})", &Remote::h2KeepAliveSec, 600},
        NumberCase{R"({"h2KeepAliveSec": -9223372036854775808})", &Remote::h2KeepAliveSec, 0},
        NumberCase{R"({"tcpKeepAliveIdleSec": 601})", &Remote::tcpKeepAliveIdleSec, 600},
        NumberCase{R"({"tcpKeepAliveIdleSec": 2})", &Remote::tcpKeepAliveIdleSec, 5},
        NumberCase{R"({"tcpKeepAliveIntervalSec": 301})", &Remote::tcpKeepAliveIntervalSec, 300},
        NumberCase{R"({"tcpKeepAliveIntervalSec": 4})", &Remote::tcpKeepAliveIntervalSec, 5},
        NumberCase{R"({"tcpKeepAliveIntervalSec": 0})", &Remote::tcpKeepAliveIntervalSec, 0},
        NumberCase{R"({"bufferSizeKB": 1})", &Remote::bufferSizeKB, 4},
        NumberCase{R"({"bufferSizeKB": 9999})", &Remote::bufferSizeKB, 512},
        NumberCase{R"({"connIdleSec": 29.99})", &Remote::connIdleSec, 30},
        // "accept": out-of-range values are ignored, compared before truncation.
        NumberCase{R"({"watchdogTickSec": 2.5})", &Remote::watchdogTickSec, 10},
        NumberCase{R"({"watchdogTickSec": 121})", &Remote::watchdogTickSec, 10},
        NumberCase{R"({"watchdogTickSec": 120.5})", &Remote::watchdogTickSec, 10},
        NumberCase{R"({"watchdogTickSec": 3.7})", &Remote::watchdogTickSec, 3},
        NumberCase{R"({"watchdogTickSec": 120})", &Remote::watchdogTickSec, 120},
        NumberCase{R"({"watchdogTickSec": 1e400})", &Remote::watchdogTickSec, 10},
        NumberCase{R"({"watchdogTickSec": 18446744073709551615})", &Remote::watchdogTickSec, 10},
        NumberCase{R"({"strikesToSwitch": 0})", &Remote::strikesToSwitch, 1},
        NumberCase{R"({"restartCoreOnStrike": 0})", &Remote::restartCoreOnStrike, 0},
        NumberCase{R"({"restartCoreOnStrike": 11})", &Remote::restartCoreOnStrike, 10},
        NumberCase{R"({"waitUpKB": 0})", &Remote::waitUpKB, 1},
        NumberCase{R"({"waitEverySec": 4})", &Remote::waitEverySec, 5},
        NumberCase{R"({"slowSwitchMaxKBs": 2000000})", &Remote::slowSwitchMaxKBs, 1048576},
        NumberCase{R"({"slowSwitchWaitSec": 0})", &Remote::slowSwitchWaitSec, 1},
        NumberCase{R"({"slowSwitchRatio": 1})", &Remote::slowSwitchRatio, 2},
        NumberCase{R"({"slowSwitchEverySec": 59})", &Remote::slowSwitchEverySec, 60},
        NumberCase{R"({"measureTimeoutMs": 100000})", &Remote::measureTimeoutMs, 10000},
        NumberCase{R"({"reserveReturnEverySec": 1})", &Remote::reserveReturnEverySec, 30},
        NumberCase{R"({"reserveReturnBadSec": 0})", &Remote::reserveReturnBadSec, 0},
        NumberCase{R"({"failoverShare": 101})", &Remote::failoverShare, 100},
        NumberCase{R"({"failoverShare": -1})", &Remote::failoverShare, 0},
        NumberCase{R"({"failoverProbeSec": 1})", &Remote::failoverProbeSec, 5},
        NumberCase{R"({"lastGoodHours": 721})", &Remote::lastGoodHours, 720}));

TEST(RemoteKeys, ABadValueNeverSpoilsAnotherKey) {
  // 1e999 does not fit a double, and a reader that gave up on it would lose the other keys as
  // well. The same holds for the 1e500 nested under an unknown key. The last text has an escaped
  // quote between two number-like words, so any special handling of huge numbers must know where
  // strings begin and end.
  Remote r = ParseRemote(
      R"({"h2KeepAliveSec": 1e999, "bufferSizeKB": 64, "watchdogTickSec": "5", "waitProbe": 0,
          "xPadding": "1-2", "fragmentLength": 5, "unknownKey": {"deep": [1e500]},
          "text": "1e400 inside a string \" 1e400"})");
  EXPECT_EQ(r.h2KeepAliveSec, 600);
  EXPECT_EQ(r.bufferSizeKB, 64);
  // The text "5" is not read as a number, so the default stays.
  EXPECT_EQ(r.watchdogTickSec, 10);
  // A flag takes only a JSON true or false; the number 0 does not switch it off.
  EXPECT_TRUE(r.waitProbe);
  EXPECT_EQ(r.xPadding, "1-2");
  EXPECT_EQ(r.fragmentLength, "100-200");
}

TEST(RemoteKeys, FlagsAndTexts) {
  Remote r = ParseRemote(R"({"waitProbe": false, "slowSwitch": "false", "nameWatch": 0,
      "reserveReturn": false, "xPadding": "", "dnsDirect": "", "fragmentPackets": "",
      "fragmentLength": "", "fragmentInterval": "1-5", "failoverUrl": "http://example.com/204"})");
  EXPECT_FALSE(r.waitProbe);
  // The text "false" is not a JSON boolean, so it does not switch the flag off either.
  EXPECT_TRUE(r.slowSwitch);
  EXPECT_TRUE(r.nameWatch);
  EXPECT_FALSE(r.reserveReturn);
  EXPECT_EQ(r.xPadding, "");
  EXPECT_EQ(r.dnsDirect, "");
  EXPECT_EQ(r.fragmentPackets, "");
  EXPECT_EQ(r.fragmentLength, "100-200");
  EXPECT_EQ(r.fragmentInterval, "1-5");
  // A plain http address is refused and the default address stays.
  EXPECT_EQ(r.failoverUrl, nerio::base::settings().failoverUrl);

  EXPECT_EQ(ParseRemote(R"({"failoverUrl": "https://probe.example/204"})").failoverUrl, "https://probe.example/204");
  EXPECT_EQ(ParseRemote(R"({"failoverUrl": "HTTPS://probe.example/204"})").failoverUrl,
            nerio::base::settings().failoverUrl);
  EXPECT_EQ(ParseRemote(R"({"fragmentPackets": "1-3"})").fragmentPackets, "1-3");
}

TEST(RemoteLists, AltPorts) {
  // An empty array is a usable value here and removes every default port, unlike dnsOther below,
  // where it leaves the defaults in place.
  EXPECT_TRUE(ParseRemote(R"({"altPorts": []})").altPorts.empty());
  // Entries are judged one by one: 0 and 70000 are outside 1..65535, "8443" is a text, and 2053.9
  // is cut to 2053. What is left keeps its order.
  EXPECT_EQ(ParseRemote(R"({"altPorts": [443, 0, 70000, "8443", 2053.9]})").altPorts,
            (std::vector<int64_t>{443, 2053}));
  // The range is checked after the fraction is cut: 65535.5 becomes 65535 and stays, 0.5 becomes 0
  // and goes. This differs from watchdogTickSec, where 120.5 is refused although it would be cut
  // to 120.
  EXPECT_EQ(ParseRemote(R"({"altPorts": [65535.5, 65536, -1, 0.5, 1e400, 1, null]})").altPorts,
            (std::vector<int64_t>{65535, 1}));
  // With a value that is not an array there is nothing to filter, so the default ports stay.
  EXPECT_EQ(ParseRemote(R"({"altPorts": "443"})").altPorts, BuiltinRemote().altPorts);
  EXPECT_EQ(ParseRemote(R"({"altPorts": {"0": 443}})").altPorts, BuiltinRemote().altPorts);
}

TEST(RemoteLists, DnsOtherKeepsDefaultsUnlessSomethingUsable) {
  const auto defaults = BuiltinRemote().dnsOther;
  EXPECT_EQ(ParseRemote(R"({"dnsOther": []})").dnsOther, defaults);
  EXPECT_EQ(ParseRemote(R"({"dnsOther": [""]})").dnsOther, defaults);
  EXPECT_EQ(ParseRemote(R"({"dnsOther": [1, null, {}]})").dnsOther, defaults);
  EXPECT_EQ(ParseRemote(R"({"dnsOther": "https://a/dns-query"})").dnsOther, defaults);
  // One usable entry is enough to replace the whole default list; the defaults are not merged in.
  EXPECT_EQ(ParseRemote(R"({"dnsOther": ["", "https://a.example/dns-query", 7]})").dnsOther,
            (std::vector<std::string>{"https://a.example/dns-query"}));
}

// Bad entries are dropped singly and the rest keep their order. A bare text in place of a list, as
// for ruServices, is not taken as a list of one, and the nested array in ruIps is skipped, not
// flattened.
TEST(RemoteLists, DirectListsSkipNonStringsAndEmpties) {
  Remote r = ParseRemote(R"({"ruZones": ["domain:ru", "", 5, "domain:su"], "ruServices": "domain:x",
      "directServices": [null, "full:a.example"], "ruIps": ["10.0.0.0/8", ["1.2.3.4"]]})");
  EXPECT_EQ(r.ruZones, (std::vector<std::string>{"domain:ru", "domain:su"}));
  EXPECT_TRUE(r.ruServices.empty());
  EXPECT_EQ(r.directServices, (std::vector<std::string>{"full:a.example"}));
  EXPECT_EQ(r.ruIps, (std::vector<std::string>{"10.0.0.0/8"}));
}

TEST(RemoteXmux, KeepsOnlyTheFiveNamesWithNumbersOrDigitRanges) {
  Remote r = ParseRemote(R"({"xmux": {"maxConcurrency": "16-32", "cMaxReuseTimes": 0,
      "other": 5, "maxConnections": "abc", "hMaxRequestTimes": 1e400, "hMaxReusableSecs": -2.7}})");
  // A range stays a text and a number becomes an int64_t, so the expected values spell out their
  // types. No limits apply here beyond the type itself: -2.7 is cut to -2 and 1e400 becomes
  // INT64_MAX. "other" is dropped for its name, "abc" for its form.
  std::map<std::string, XmuxValue> want = {{"maxConcurrency", std::string("16-32")},
                                           {"cMaxReuseTimes", int64_t{0}},
                                           {"hMaxRequestTimes", INT64_MAX},
                                           {"hMaxReusableSecs", int64_t{-2}}};
  EXPECT_EQ(r.xmux, want);

  r = ParseRemote(R"({"xmux": {"maxConcurrency": "16-32", "cMaxReuseTimes": 0, "other": 5, "maxConnections": "abc"}})");
  EXPECT_EQ(r.xmux.size(), 2u);

  // The range pattern, one value at a time.
  struct Case {
    // Raw JSON, quotes included, pasted into the object below; that is how the table can also hold
    // true, [1] and {}.
    const char* value;
    bool kept;
  } cases[] = {{"\"1\"", true},          {"\"123456\"", true},   {"\"1234567\"", false}, {"\"1-999999\"", true},
               {"\"1-\"", false},        {"\"-1\"", false},      {"\"1-2-3\"", false},   {"\"\"", false},
               {"\" 1\"", false},        {"\"1\\n\"", false},    {"\"١\"", false},       {"\"1-1234567\"", false},
               {"true", false},          {"null", false},        {"[1]", false},         {"{}", false}};
  // The accepted form is one to six ASCII digits, optionally followed by a hyphen and one to six
  // more, and it must cover the whole text. The row with a line break at the end catches a pattern
  // whose end mark also matches just before a final newline.
  for (const auto& c : cases) {
    std::string in = std::string(R"({"xmux": {"maxConnections": )") + c.value + "}}";
    EXPECT_EQ(ParseRemote(in).xmux.count("maxConnections"), c.kept ? 1u : 0u) << in;
  }
  EXPECT_TRUE(ParseRemote(R"({"xmux": {"other": 1}})").xmux.empty());
  EXPECT_TRUE(ParseRemote(R"({"xmux": [1]})").xmux.empty());
}

// The first part must be the action in small letters, followed by at least one key=value part. An
// unknown key or a part without "=" voids the whole rule, not just that part. Spaces alone after
// "ip=" void it too, while "ip=, ," has text in it and gives an empty list. A repeated key keeps
// its last value, and a part is cut at its first "=", so "port=a=b" gives "a=b".
TEST(ExtraRule, SyntaxTable) {
  struct Case {
    const char* text;
    const char* want;  // compact JSON, or nullptr for no rule
  } cases[] = {
      {"direct", nullptr},
      {"direct;", nullptr},
      {"proxy; ip", nullptr},
      {"block; ip=   ", nullptr},
      {"Direct; ip=1.2.3.4", nullptr},
      {"direct; ip=1.2.3.4; via=x", nullptr},
      {"direct; =x", nullptr},
      {"direct; ip=1.2.3.4; port", nullptr},
      {"block; network=udp; port=443",
       R"({"network":"udp","outboundTag":"block","port":"443","type":"field"})"},
      {" direct ; ip = 10.0.0.0/8 , 192.168.0.0/16 ; port = 1000-2000 ",
       R"({"ip":["10.0.0.0/8","192.168.0.0/16"],"outboundTag":"direct","port":"1000-2000","type":"field"})"},
      {"proxy; domain=full:a.example,,domain:b.example,",
       R"({"domain":["full:a.example","domain:b.example"],"outboundTag":"proxy","type":"field"})"},
      {"direct; ip=, ,", R"({"ip":[],"outboundTag":"direct","type":"field"})"},
      {"direct; ip=1.1.1.1; ip=2.2.2.2", R"({"ip":["2.2.2.2"],"outboundTag":"direct","type":"field"})"},
      {"direct;; port=a=b", R"({"outboundTag":"direct","port":"a=b","type":"field"})"},
      {"direct; domain=<a&b>", R"({"domain":["<a&b>"],"outboundTag":"direct","type":"field"})"},
  };
  for (const auto& c : cases) {
    auto got = extraRule(c.text);
    if (!c.want) {
      // The streamed text is evaluated only when the check fails, which is when got holds a value,
      // so the dereference is valid.
      EXPECT_FALSE(got.has_value()) << c.text << " gave " << got->dump();
    } else {
      // ASSERT leaves the test here, before the next line would dereference an empty optional.
      ASSERT_TRUE(got.has_value()) << c.text;
      // The comparison is on the dumped text, so the wanted strings need their keys in
      // alphabetical order and no spaces.
      EXPECT_EQ(got->dump(), c.want) << c.text;
    }
  }
}

TEST(ExtraRule, ListSkipsWhatYieldsNoRule) {
  Remote r = ParseRemote(R"({"extraRules": ["direct", 7, "", "block; network=udp; port=443", null,
      "proxy; ip", "direct; ip=10.0.0.1"]})");
  // ASSERT, because the lines below index the list and must not run if it is shorter.
  ASSERT_EQ(r.extraRules.size(), 2u);
  EXPECT_EQ(r.extraRules[0]["outboundTag"], "block");
  // A single address is still stored as a list.
  EXPECT_EQ(r.extraRules[1]["ip"], Json::array({"10.0.0.1"}));
}

TEST(TextHelpers, SplitTrimAndCut) {
  // Pieces are trimmed first and dropped if nothing is left, so the blank piece between the first
  // two separators disappears just like the one between ";;".
  EXPECT_EQ(splitTrim(" a ; ;b;; c ", ";"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitTrim("  ", ";").empty());
  // The separator is matched as a whole string, not as a set of characters.
  EXPECT_EQ(splitTrim("a::b", "::"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(splitTrim(" a;b ", ""), (std::vector<std::string>{"a;b"}));

  // Only the first separator counts; later ones stay in the second half, and both halves are
  // trimmed.
  auto c = cut(" k = v = w ", "=");
  EXPECT_EQ(c.before, "k");
  EXPECT_EQ(c.after, "v = w");
  EXPECT_TRUE(c.found);
  c = cut(" k ", "=");
  EXPECT_EQ(c.before, "k");
  EXPECT_EQ(c.after, "");
  EXPECT_FALSE(c.found);
  // Here both halves are empty, so found is all that shows there was a separator.
  c = cut("=", "=");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.before, "");
  EXPECT_EQ(c.after, "");
}

TEST(RemoteHostile, DeepNestingHugeTextsAndRandomBytes) {
  const Remote d = BuiltinRemote();
  // A reader that calls itself for each bracket could run out of stack on these two inputs.
  EXPECT_EQ(ParseRemote(std::string(100000, '[')), d);
  EXPECT_EQ(ParseRemote(std::string(100000, '{')), d);
  // This nesting is balanced. Whether it is refused for its depth or read as an array where xmux
  // needs an object, the result is the defaults.
  EXPECT_EQ(ParseRemote("{\"xmux\":" + std::string(5000, '[') + std::string(5000, ']') + "}"), d);
  EXPECT_EQ(ParseRemote("{\"bufferSizeKB\":" + std::string(5000, '9') + "}").bufferSizeKB, 512);
  // The sign must survive the shortening of a huge number: this one is far below zero and rises to
  // the lower limit 4, not to 512.
  EXPECT_EQ(ParseRemote("{\"bufferSizeKB\":-" + std::string(5000, '9') + ".5e-3}").bufferSizeKB, 4);
  // The exponent alone misleads. The 1 stands 5001 places after the point, so the value is 0.1,
  // which is cut to 0 and raised to 4; going by e5000 would give 512.
  EXPECT_EQ(ParseRemote("{\"bufferSizeKB\":0." + std::string(5000, '0') + "1e5000}").bufferSizeKB, 4);
  // An invalid number stays invalid: no rewriting makes broken JSON whole.
  EXPECT_EQ(ParseRemote(R"({"bufferSizeKB": 1.e400, "connIdleSec": 60})"), d);
  // JSON allows no leading zero, so the whole text is refused, including the well-formed
  // connIdleSec beside it.
  EXPECT_EQ(ParseRemote(R"({"bufferSizeKB": 01e400, "connIdleSec": 60})"), d);
  // Some readers accept Infinity and NaN as numbers, but JSON has no such words, so these texts
  // count as broken.
  EXPECT_EQ(ParseRemote(R"({"bufferSizeKB": Infinity})"), d);
  EXPECT_EQ(ParseRemote(R"({"bufferSizeKB": -Infinity})"), d);
  EXPECT_EQ(ParseRemote(R"({"bufferSizeKB": NaN})"), d);
  // One very long entry must still come through as a rule. The input is built as Json and dumped,
  // which takes care of the quoting.
  std::string longRule = "direct; domain=" + std::string(200000, 'a');
  Json big = {{"extraRules", Json::array({longRule})}};
  EXPECT_EQ(ParseRemote(big.dump()).extraRules.size(), 1u);

  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\":,0123456789eE+-.tfnul \\ax";
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    size_t len = rng() % 64;
    // Even rounds use arbitrary bytes; odd rounds use characters common in JSON, which are more
    // likely to get past the first character of the reader.
    bool bytes = i % 2 == 0;
    for (size_t k = 0; k < len; ++k)
      s += bytes ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()];
    Remote r = ParseRemote(s);
    // Whatever the input, the field must lie within its limits of 4 and 512. An exception out of
    // ParseRemote would fail the test as well.
    EXPECT_GE(r.bufferSizeKB, 4);
    EXPECT_LE(r.bufferSizeKB, 512);
  }
}

}  // namespace
