// The check of the service's tuning against the real core: every row's
// settings are written twice, as they are and as the check leaves them, and
// both documents go to "xray run -test". The row says what the check drops;
// the core must refuse the unchecked document exactly when the check drops
// something (the few rows where the core takes a dropped value say why),
// and must take the checked one always.
#include <gtest/gtest.h>

#include <filesystem>

#include "acct/remote.h"
#include "base/settings.h"
#include "base/strings.h"
#include "engine/app.h"
#include "engine/journal.h"
#include "engine/tuning.h"
#include "platform/files.h"
#include "doubles/xray/xray_server.h"
#include "testutil/cores.h"
#include "testutil/testutil.h"

using nerio::base::MutexLock;
using nerio::chans::Node;
using nerio::engine::App;
using nerio::engine::Dropped;
using nerio::engine::Tuning;
namespace engine = nerio::engine;
namespace platform = nerio::platform;

namespace {

// Gives a node that is complete but for the two things the rows vary, transport and mode. An empty
// mode stands for a server that names none.
Node server(const std::string& net, const std::string& mode = "") {
  Node n;
  n.Tag = "Nerio-DE-1";
  n.Host = "192.0.2.10";
  n.Port = 443;
  n.UUID = "0f5c7a52-3e1d-4b8a-9c6e-2d4f8a1b3c5e";
  n.Net = net;
  n.Path = "/stream";
  n.SNI = "cover.example";
  n.Security = "tls";
  n.Mode = mode;
  return n;
}

// A setting replaced by its default, a list entry (or rule) left out, a
// server's own value replaced.
Dropped setting(const char* key, const char* value, const char* kept) { return {"", key, value, kept}; }
// An empty `kept` marks something left out. It is not the same as the kept text "" in quotes that
// the fragmentPackets rows use, which is a default that happens to be an empty JSON string.
Dropped entry(const char* key, const char* value) { return {"", key, value, ""}; }
// The tag must be the one server() sets, because the check reports a server's value under that
// server's tag.
Dropped ofServer(const char* key, const char* value, const char* kept) { return {"Nerio-DE-1", key, value, kept}; }

// One case of the table. The rows fill it by position, so a row that sets the node or geoFiles has
// to write nullptr for coreTakesIt first.
struct Row {
  const char* name;
  // The service's settings as JSON text, the form in which they are kept in the state and parsed
  // by ParseRemote.
  const char* settings;
  // Compared as text, so the order counts as well as the content. Values are compact JSON: strings
  // keep their quotes, and an extra rule dropped whole appears as the rule built from its line, so
  // "block; port=70000" is listed as {"outboundTag":"block","port":"70000","type":"field"}. A rule
  // that loses one entry lists that entry alone.
  std::vector<Dropped> dropped;
  // Only for a dropped value the core takes: why it goes all the same.
  const char* coreTakesIt = nullptr;
  // Most rows are about settings and use this xhttp server, which makes the core read the xhttp
  // part of the document.
  Node node = server("xhttp");
  // False runs the row with the core that has no geoip.dat and geosite.dat beside it. Such rows
  // expect a code in directServices or in an extra rule to be reported as dropped, but not the
  // codes in ruZones and ruIps.
  bool geoFiles = true;
};

// Ranges written as strings are cut to 32 bits before they are judged: "4294967396" less
// 4294967296 is 100 and stays, while "3000000000" becomes -1294967296 and goes. A JSON number in
// xmux is not cut: 2147483648, one above the 32-bit top, goes by itself and its neighbour
// hMaxReusableSecs stays. If both xmux limits are set, maxConnections is the one that goes; a
// limit of 0 counts as not set, but the reversed range "5-0" counts as set.
const Row kRows[] = {
    // xhttp padding: "N" or "N-M", both ends above 0 once cut to 32 bits, or
    // nothing at all ("0", "0-0": the core's own default).
    {"padding as a range", R"({"xPadding": "50-500"})", {}},
    {"padding of one length", R"({"xPadding": "1"})", {}},
    {"padding 0 is the core's default", R"({"xPadding": "0"})", {}},
    {"padding 0-0 too", R"({"xPadding": "0-0"})", {}},
    {"padding with signs", R"({"xPadding": "+5-+7"})", {}},
    {"padding at the 32-bit top", R"({"xPadding": "2147483647"})", {}},
    {"padding that wraps to 100", R"({"xPadding": "4294967396"})", {}},
    {"padding from 0", R"({"xPadding": "0-100"})", {setting("xPadding", R"("0-100")", R"("100-1000")")}},
    {"padding reversed to 0", R"({"xPadding": "100-0"})", {setting("xPadding", R"("100-0")", R"("100-1000")")}},
    {"padding negative", R"({"xPadding": "-5"})", {setting("xPadding", R"("-5")", R"("100-1000")")}},
    {"padding beyond 32 bits", R"({"xPadding": "3000000000"})",
     {setting("xPadding", R"("3000000000")", R"("100-1000")")}},
    {"padding not a range", R"({"xPadding": "abc"})", {setting("xPadding", R"("abc")", R"("100-1000")")}},
    {"padding with three ends", R"({"xPadding": "1-2-3"})", {setting("xPadding", R"("1-2-3")", R"("100-1000")")}},
    {"padding with blanks", R"({"xPadding": "100 - 200"})", {setting("xPadding", R"("100 - 200")", R"("100-1000")")}},

    // xmux: 32-bit numbers; a limit on connections or on streams, not both.
    {"xmux of the service", R"({"xmux": {"maxConcurrency": "16-32", "cMaxReuseTimes": 0, "hMaxReusableSecs": 1800}})", {}},
    {"xmux limit of connections alone", R"({"xmux": {"maxConnections": 4, "hMaxRequestTimes": "600-900"}})", {}},
    {"xmux both limits, one of them 0", R"({"xmux": {"maxConcurrency": 0, "maxConnections": 4}})", {}},
    {"xmux negative", R"({"xmux": {"maxConcurrency": -5}})", {}},
    {"xmux at the 32-bit top", R"({"xmux": {"cMaxReuseTimes": 2147483647}})", {}},
    {"xmux beyond 32 bits", R"({"xmux": {"cMaxReuseTimes": 2147483648, "hMaxReusableSecs": 60}})",
     {entry("xmux", R"({"cMaxReuseTimes":2147483648})")}},
    {"xmux below 32 bits", R"({"xmux": {"maxConcurrency": -3000000000}})",
     {entry("xmux", R"({"maxConcurrency":-3000000000})")}},
    {"xmux both limits", R"({"xmux": {"maxConcurrency": "16-32", "maxConnections": 4}})",
     {entry("xmux", R"({"maxConnections":4})")}},
    {"xmux both limits, reversed range", R"({"xmux": {"maxConcurrency": "5-0", "maxConnections": "3"}})",
     {entry("xmux", R"({"maxConnections":"3"})")}},

    // The fragment outbound, in every document.
    {"fragmentation of packets 1 to 3", R"({"fragmentPackets": "1-3", "fragmentLength": "5", "fragmentInterval": "0"})",
     {}},
    {"fragmentation of the hello, any case", R"({"fragmentPackets": "TLSHello"})", {}},
    {"fragment packets negative (never cuts)", R"({"fragmentPackets": "-5"})", {}},
    {"fragment interval negative (no pause)", R"({"fragmentInterval": "-5"})", {}},
    {"fragment length that wraps to 5", R"({"fragmentLength": "4294967301"})", {}},
    {"fragment packets from 0", R"({"fragmentPackets": "0-3"})",
     {setting("fragmentPackets", R"("0-3")", R"("")")}},
    {"fragment packets 0", R"({"fragmentPackets": "0"})", {setting("fragmentPackets", R"("0")", R"("")")}},
    {"fragment packets not a range", R"({"fragmentPackets": "abc"})",
     {setting("fragmentPackets", R"("abc")", R"("")")}},
    {"fragment length from 0", R"({"fragmentLength": "0-5"})",
     {setting("fragmentLength", R"("0-5")", R"("100-200")")}},
    {"fragment length not a range", R"({"fragmentLength": "abc"})",
     {setting("fragmentLength", R"("abc")", R"("100-200")")}},
    {"fragment length negative", R"({"fragmentLength": "-5"})",
     {setting("fragmentLength", R"("-5")", R"("100-200")")},
     "the core takes it and dies at the first packet it cuts (slice bounds out of range)"},
    {"fragment length beyond 32 bits", R"({"fragmentLength": "3000000000"})",
     {setting("fragmentLength", R"("3000000000")", R"("100-200")")},
     "the core reads it as a negative length and dies at the first packet it cuts"},
    {"fragment interval not a range", R"({"fragmentInterval": "abc"})",
     {setting("fragmentInterval", R"("abc")", R"("10-20")")}},

    // DNS servers: addresses, or names and URLs the core can read.
    {"DNS servers of every kind",
     R"({"dnsDirect": "dns.example", "dnsOther": ["https://doh.example/dns-query", "tcp://[::1]:53", "8.8.8.8",
        "[2001:db8::1]", "localhost", "https+local://1.1.1.1/dns-query", "quic+local://dns.example",
        "https://a%c3%a4/", "https://u@h/"]})",
     {}},
    {"direct DNS as a URL with a port", R"({"dnsDirect": "tcp+local://77.88.8.8:53"})", {}},
    {"direct DNS with a blank in its host", R"({"dnsDirect": "https://a b/"})",
     {setting("dnsDirect", R"("https://a b/")", R"("77.88.8.8")")}},
    {"direct DNS with a broken escape", R"({"dnsDirect": "%zz"})",
     {setting("dnsDirect", R"("%zz")", R"("77.88.8.8")")}},
    {"direct DNS as address and port", R"({"dnsDirect": "1.1.1.1:53"})",
     {setting("dnsDirect", R"("1.1.1.1:53")", R"("77.88.8.8")")}},
    {"direct DNS with a port beyond 65535", R"({"dnsDirect": "tcp://1.1.1.1:99999"})",
     {setting("dnsDirect", R"("tcp://1.1.1.1:99999")", R"("77.88.8.8")")}},
    {"other DNS: an IPv4 address in brackets", R"({"dnsOther": ["https://[1.2.3.4]/", "8.8.8.8"]})",
     {entry("dnsOther", R"("https://[1.2.3.4]/")")}},
    {"other DNS: the only one refused", R"({"dnsOther": ["h2c://a|b"]})", {entry("dnsOther", R"("h2c://a|b")")}},
    {"other DNS: colons in an https host", R"({"dnsOther": ["https://a:b:c/", "https://u^@h/"]})",
     {entry("dnsOther", R"("https://a:b:c/")"), entry("dnsOther", R"("https://u^@h/")")}},

    // Direct lists.
    {"direct IPs of every accepted form",
     R"({"ruIps": ["5.255.255.0/24", "1.2.3.4", "1.2.3.4/08", "10.0.0.1/", "[::1]", "2001:db8::/32",
                   "::ffff:1.2.3.4/24", " 1.2.3.4", "geoip:ru", "geoip:!private", "geoip:RU"]})",
     {}},
    {"direct IPs the core refuses",
     R"({"ruIps": ["300.1.1.1", "10.0.0.0/33", "5.255.255.0/24", "01.2.3.4", "::1/129", "::ffff:1.2.3.4/96",
                   "1.2.3.4/+8", "1.2.3.4/ 8", "fe80::1%eth0", "abc", "geoip:xx", "geoip:", "geoip:!",
                   "ext:foo.dat:ru"]})",
     {entry("ruIps", R"("300.1.1.1")"), entry("ruIps", R"("10.0.0.0/33")"), entry("ruIps", R"("01.2.3.4")"),
      entry("ruIps", R"("::1/129")"), entry("ruIps", R"("::ffff:1.2.3.4/96")"), entry("ruIps", R"("1.2.3.4/+8")"),
      entry("ruIps", R"("1.2.3.4/ 8")"), entry("ruIps", R"("fe80::1%eth0")"), entry("ruIps", R"("abc")"),
      entry("ruIps", R"("geoip:xx")"), entry("ruIps", R"("geoip:")"), entry("ruIps", R"("geoip:!")"),
      entry("ruIps", R"("ext:foo.dat:ru")")}},
    {"direct domains of every accepted form",
     R"({"ruZones": ["domain:ru", "full:", "keyword:", "regexp:((", "dotless:", "dotless:ru", "geosite:category-ru",
                     "geosite:private@cn"], "ruServices": ["a b", "domain:vk.com"],
        "directServices": ["full:bank.example", "regexp:((", "geosite:private"]})",
     {}},
    {"direct domains the core refuses",
     R"({"ruZones": ["dotless:a.b", "geosite:xx", "ext:x", "domain:ru"], "ruServices": ["geosite:", "ext:f.dat:x"],
        "directServices": ["geosite:xx", "full:bank.example", "ext-domain:f.dat:x"]})",
     {entry("ruZones", R"("dotless:a.b")"), entry("ruZones", R"("geosite:xx")"), entry("ruZones", R"("ext:x")"),
      entry("ruServices", R"("geosite:")"), entry("ruServices", R"("ext:f.dat:x")"),
      entry("directServices", R"("geosite:xx")"), entry("directServices", R"("ext-domain:f.dat:x")")}},
    {"data-file entries without the data files",
     R"({"ruZones": ["geosite:category-ru", "domain:ru"], "ruIps": ["geoip:ru", "1.2.3.0/24"],
        "directServices": ["geosite:private", "full:bank.example"]})",
     {entry("directServices", R"("geosite:private")")},
     nullptr,
     server("xhttp"),
     false},

    // Extra rules: refused entries go; a rule left with nothing to match,
    // or with a port list the core refuses, goes whole.
    {"extra rules the core takes",
     R"({"extraRules": ["block; network=icmp", "block; network=tcp, udp; port=443, 8443", "block; port=0",
                        "block; port=null", "block; port=2000-1000", "direct; ip=geoip:ru,10.0.0.0/8",
                        "proxy; domain=regexp:((,keyword:x"]})",
     {}},
    {"an extra rule loses a bad entry", R"({"extraRules": ["direct; ip=300.1.1.1,10.0.0.0/8; port=443"]})",
     {entry("extraRules", R"("300.1.1.1")")}},
    {"an extra rule with only bad entries",
     R"({"extraRules": ["direct; ip=300.1.1.1", "proxy; domain=geosite:xx,dotless:a.b"]})",
     {entry("extraRules", R"({"ip":["300.1.1.1"],"outboundTag":"direct","type":"field"})"),
      entry("extraRules", R"({"domain":["geosite:xx","dotless:a.b"],"outboundTag":"proxy","type":"field"})")}},
    {"an extra rule with an empty list", R"({"extraRules": ["direct; ip= , "]})",
     {entry("extraRules", R"({"ip":[],"outboundTag":"direct","type":"field"})")}},
    {"an extra rule with an empty list beside a port", R"({"extraRules": ["block; ip= , ; port=443"]})",
     {entry("extraRules", R"({"ip":[],"outboundTag":"block","port":"443","type":"field"})")},
     "the core leaves the empty matcher out, and the rule would block every connection to port 443"},
    {"extra rules with ports the core refuses",
     R"({"extraRules": ["block; port=70000", "block; port=443,abc", "block; port=1-2-3", "block; port=-1",
                        "block; port=0443", "block; port=+443", "block; port=443-", "block; port=env:X"]})",
     {entry("extraRules", R"({"outboundTag":"block","port":"70000","type":"field"})"),
      entry("extraRules", R"({"outboundTag":"block","port":"443,abc","type":"field"})"),
      entry("extraRules", R"({"outboundTag":"block","port":"1-2-3","type":"field"})"),
      entry("extraRules", R"({"outboundTag":"block","port":"-1","type":"field"})"),
      entry("extraRules", R"({"outboundTag":"block","port":"0443","type":"field"})"),
      entry("extraRules", R"({"outboundTag":"block","port":"+443","type":"field"})"),
      entry("extraRules", R"({"outboundTag":"block","port":"443-","type":"field"})"),
      entry("extraRules", R"({"outboundTag":"block","port":"env:X","type":"field"})")}},
    {"an extra rule on data files that are missing", R"({"extraRules": ["direct; ip=geoip:ru; port=53"]})",
     {entry("extraRules", R"({"ip":["geoip:ru"],"outboundTag":"direct","port":"53","type":"field"})")},
     nullptr,
     server("xhttp"),
     false},

    // A server's xhttp mode: the core reads xhttp settings for every
    // transport but ws.
    {"xhttp modes", R"({})", {}, nullptr, server("xhttp", "stream-one")},
    {"an xhttp mode the core does not know", R"({})", {ofServer("mode", R"("Auto")", R"("auto")")}, nullptr,
     server("xhttp", "Auto")},
    {"a raw server's mode", R"({})", {ofServer("mode", R"("gun")", R"("auto")")}, nullptr, server("raw", "gun")},
    {"a ws server's mode is never read", R"({})", {}, nullptr, server("ws", "gun")},

    {"several at once",
     R"({"xPadding": "0-100", "fragmentLength": "0-5", "dnsDirect": "%zz", "ruIps": ["abc"],
        "extraRules": ["block; port=70000"]})",
     {setting("xPadding", R"("0-100")", R"("100-1000")"), setting("fragmentLength", R"("0-5")", R"("100-200")"),
      setting("dnsDirect", R"("%zz")", R"("77.88.8.8")"), entry("ruIps", R"("abc")"),
      entry("extraRules", R"({"outboundTag":"block","port":"70000","type":"field"})")}},
};

// Turns the list into the lines the journal would get. Comparing these instead of the structs
// makes a failure readable, and it still covers server, key, value and replacement.
std::string show(const std::vector<Dropped>& ds) {
  std::string out;
  for (const auto& d : ds) out += engine::droppedLine(d) + "\n";
  return out;
}

// Prepares two copies of the real core, one with its data files and one bare, and resets the
// program-wide settings around each test. The underscore keeps the name apart from the engine's
// Tuning, which is in scope through the using declaration above.
class Tuning_ : public ::testing::Test {
 protected:
  void SetUp() override {
    nerio::base::setSettings(nerio::base::defaultSettings());
    // Both cores are installed for each test, since the rows and the defaults test switch between
    // them. mkdirAll returns an error value, so false means that it worked.
    for (bool geo : {true, false}) {
      ASSERT_FALSE(platform::mkdirAll(coreDir(geo)));
      testutil::installXrayCore(corePath(geo), geo);
    }
  }
  // The settings are shared by the whole process, so they are put back for tests that run later.
  void TearDown() override { nerio::base::setSettings(nerio::base::defaultSettings()); }
  std::string coreDir(bool geo) const { return tmp.file(geo ? "core" : "core-bare"); }
  // Used in two ways: as the program to run, and as the place beside which coreDataBeside looks
  // for the data files. The check and the core therefore judge by the same files.
  std::string corePath(bool geo) const { return platform::joinPath(coreDir(geo), "xray"); }

  // The core's word on the document `row` gives with `tuning`: "" when it
  // takes it.
  std::string coreSays(const Row& row, Tuning tuning, int n) {
    // Each row has its number and each tuning its suffix: row 3 uses data3-raw unchecked and data3
    // checked. The documents thus never overwrite each other.
    std::string dir = tmp.file("data" + std::to_string(n) + (tuning == Tuning::Unchecked ? "-raw" : ""));
    EXPECT_FALSE(platform::mkdirAll(dir)) << dir;
    App app(dir, corePath(row.geoFiles), false);
    {
      MutexLock l(app.mu);
      app.stateLocked().Settings = row.settings;
      app.stateLocked().Nodes = {row.node};
    }
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. The core is
    // then asked about the file in any case.
    EXPECT_FALSE(app.writeConfig(row.node, tuning));
    return testutil::coreRefusal(platform::joinPath(dir, "config.json"), coreDir(row.geoFiles));
  }

  testutil::TempDir tmp;
};

// Each row passes three stages: the check's report must equal the row's list, the unchecked
// document shows what the core thinks of the raw values, and the checked document must be
// accepted. For "padding from 0" the check replaces "0-100" by "100-1000", the core refuses the
// raw document, and it takes the checked one. If a newer core changes its mind, the second stage
// fails and names the row.
TEST_F(Tuning_, TheCheckDropsExactlyWhatTheRealCoreRefuses) {
  int n = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Counted before use so that the data directories start at 1 and stay distinct across the
    // table.
    ++n;
    // Calls the check directly, with the row's node in the list, because a server's own mode is
    // checked along with the settings.
    auto checked = engine::checkTuning(nerio::acct::ParseRemote(row.settings), {row.node},
                                       engine::coreDataBeside(corePath(row.geoFiles)));
    EXPECT_EQ(show(checked.dropped), show(row.dropped));

    // The refusal text is kept for the messages below, where it tells which value the core
    // objected to.
    std::string raw = coreSays(row, Tuning::Unchecked, n);
    bool refused = !raw.empty();
    if (row.dropped.empty()) EXPECT_FALSE(refused) << "the check keeps what the core refuses:\n" << raw;
    else if (row.coreTakesIt) EXPECT_FALSE(refused) << "the core no longer takes it:\n" << raw;
    else EXPECT_TRUE(refused) << "the check drops what the core takes";
    // Applies to rows that drop nothing as well: the check may not damage a document that was
    // already good.
    EXPECT_EQ(coreSays(row, Tuning::Service, n), "") << "the checked document is refused";
  }
}

// Covers the three kinds of line: a setting with its replacement, a list entry skipped, and a
// server's own value, which is introduced by the server's tag.
TEST_F(Tuning_, EachDroppedValueHasItsJournalLine) {
  testutil::TempDir data;
  engine::journalInit(data.path());
  App app(data.path(), corePath(true), false);
  Node node = server("raw", "gun");
  // A tag other than the table's shows that the line takes its name from the node handed to
  // writeConfig.
  node.Tag = "Nerio-FI-1";
  {
    MutexLock l(app.mu);
    app.stateLocked().Settings = R"({"xPadding": "0-100", "ruIps": ["300.1.1.1", "1.2.3.0/24"]})";
  }
  // Without a second argument writeConfig applies the check, and it is this call that writes the
  // lines examined below.
  ASSERT_FALSE(app.writeConfig(node));
  // Closed before reading, so that the file is complete when its text is compared.
  engine::journalClose();
  std::string j = testutil::readAll(data.file("journal.txt"));
  EXPECT_TRUE(nerio::base::contains(
      j, R"(настройки: xPadding "0-100" — ядро такое не примет, оставляю "100-1000")"))
      << j;
  EXPECT_TRUE(nerio::base::contains(j, R"(настройки: ruIps "300.1.1.1" — ядро такое не примет, пропускаю)")) << j;
  EXPECT_TRUE(nerio::base::contains(j, R"(сервер Nerio-FI-1: mode "gun" — ядро такое не примет, оставляю "auto")"))
      << j;
  // The range that was kept must not be mentioned: the journal names what was dropped, not the
  // whole list it stood in.
  EXPECT_FALSE(nerio::base::contains(j, "1.2.3.0/24")) << j;
}

// The check must be neutral on the built-in settings. If it reported or altered one of them, the
// journal would blame the service for values it never sent, and the replacement defaults could be
// refused in their turn.
TEST_F(Tuning_, TheDefaultsAndTheCheckedDefaultsAreOne) {
  // Includes the bare core: missing data files alone may not produce a report about the defaults.
  for (bool geo : {true, false}) {
    auto checked = engine::checkTuning(nerio::acct::BuiltinRemote(), {server("xhttp")},
                                       engine::coreDataBeside(corePath(geo)));
    EXPECT_TRUE(checked.dropped.empty()) << show(checked.dropped);
    // An empty report is not enough, as a value could be changed without being listed, so the
    // result is compared as a whole.
    EXPECT_EQ(checked.remote, nerio::acct::BuiltinRemote());
  }
}

// datCodes keeps "cannot be read", which is nullopt, apart from a set of codes. The caller needs
// the difference: an unknown set leaves codes unchecked, whereas an empty set would refuse each
// code.
TEST(DatCodes, TheCodesOfTheCoresOwnFilesAndOfBrokenOnes) {
  testutil::TempDir tmp;
  auto geosite = engine::datCodes(platform::joinPath(nerio::doubles::coreDir(), "geosite.dat"));
  ASSERT_TRUE(geosite.has_value());
  // The codes come out in capitals, while settings may write them either way: the table above
  // accepts both geoip:ru and geoip:RU.
  EXPECT_TRUE(geosite->count("CATEGORY-RU"));
  EXPECT_TRUE(geosite->count("PRIVATE"));
  auto geoip = engine::datCodes(platform::joinPath(nerio::doubles::coreDir(), "geoip.dat"));
  ASSERT_TRUE(geoip.has_value());
  // The file holds exactly these two codes, which is why the table can use geoip:xx as one the
  // core refuses.
  EXPECT_EQ(*geoip, (std::set<std::string>{"PRIVATE", "RU"}));

  // What the core cannot read at all leaves codes unchecked.
  EXPECT_FALSE(engine::datCodes(tmp.file("missing.dat")).has_value());
  testutil::writeAll(tmp.file("x.dat"), "x");
  EXPECT_FALSE(engine::datCodes(tmp.file("x.dat")).has_value());
  testutil::writeAll(tmp.file("empty.dat"), "");
  // An empty file counts as unreadable too, not as a file with no codes.
  EXPECT_FALSE(engine::datCodes(tmp.file("empty.dat")).has_value());
  // A file cut short: the entries before the cut are found, as the core
  // finds them.
  std::string whole = testutil::readAll(platform::joinPath(nerio::doubles::coreDir(), "geoip.dat"));
  // Three bytes less damage the end of the file. The entry for PRIVATE lies before the cut and
  // must still be found, so reading stops at the damage without discarding what came earlier.
  testutil::writeAll(tmp.file("cut.dat"), whole.substr(0, whole.size() - 3));
  auto cut = engine::datCodes(tmp.file("cut.dat"));
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->count("PRIVATE"));
}

}  // namespace
