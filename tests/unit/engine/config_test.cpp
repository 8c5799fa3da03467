/*
 * Checks the JSON configuration the engine writes for the proxy core, once a server, a settings
 * text and a mode have been chosen. A test puts settings and servers into the App's state, has the
 * document built and written to config.json, and reads it back to compare it with a golden file or
 * to look at parts of it. State must therefore be set before the write it is meant to affect. Two
 * things outside that state also shape the result: the settings shared through setSettings, reset
 * around each test, and the geo files lying beside the core.
 */
#include <gtest/gtest.h>

#include "base/settings.h"
#include "base/strings.h"
#include "engine/adapter.h"
#include "engine/app.h"
#include "platform/files.h"
#include "testutil/testutil.h"

using nerio::base::Json;
using nerio::base::MutexLock;
using nerio::chans::Node;
using nerio::engine::App;
namespace platform = nerio::platform;

namespace {

// Fields not named here keep Node's defaults, so a test that cares about the path, SNI or security
// sets them on the returned copy. The port and UUID are fixed so that golden files compare equal
// on every run.
Node server(const std::string& tag, const std::string& host, const std::string& net) {
  Node n;
  n.Tag = tag;
  n.Host = host;
  n.Port = 443;
  n.UUID = "0f5c7a52-3e1d-4b8a-9c6e-2d4f8a1b3c5e";
  n.Net = net;
  return n;
}

Node realityServer(const std::string& tag, const std::string& host, const std::string& path, const std::string& sni,
                   const std::string& pbk, const std::string& sid) {
  Node n = server(tag, host, "xhttp");
  n.Path = path;
  n.SNI = sni;
  n.Security = "reality";
  n.PBK = pbk;
  n.SID = sid;
  n.Mode = "packet-up";
  return n;
}

Node mainServer() {
  return realityServer("Nerio-DE-1", "192.0.2.10", "/stream", "www.cover-one.example",
                       "Qm9udXNQbGFjZWhvbGRlcktleU9uZUZvck5lcmlvMDE", "0a1b2c3d4e5f6071");
}

class ConfigDoc : public ::testing::Test {
 protected:
  // Must stay the first member: coreDir's initializer calls it, and because members are destroyed
  // in reverse order the folder outlives the App that works in it.
  testutil::TempDir tmp;
  std::string coreDir = tmp.file("core");
  std::unique_ptr<App> app;
  bool tun_ = false;    // the document is for whole-computer mode
  std::string uplink_;  // and its core's connections leave through this interface

  void SetUp() override {
    // The settings are shared by everything in the process, and some tests replace them. Resetting
    // before and after keeps one test's apiHosts or tunDNS out of the next document.
    nerio::base::setSettings(nerio::base::defaultSettings());
    ASSERT_FALSE(platform::mkdirAll(coreDir));
    app = std::make_unique<App>(tmp.path(), platform::joinPath(coreDir, "xray"), false);
    geoFiles(true);
  }
  void TearDown() override { nerio::base::setSettings(nerio::base::defaultSettings()); }

  // Adds or removes both data files together. One byte of content is enough, because the document
  // depends on the files being there and not on what they hold.
  void geoFiles(bool present) {
    for (const char* f : {"geoip.dat", "geosite.dat"}) {
      if (present) testutil::writeAll(platform::joinPath(coreDir, f), "x");
      else (void)platform::removeFile(platform::joinPath(coreDir, f));  // absent already is as good
    }
  }
  // The record's tuning and servers; `tun`: the connection's mode, which
  // a connect decides (here without the adapter it would need).
  void setState(const std::string& settings, std::vector<Node> nodes = {}, bool tun = false) {
    // Settings, servers and mode are all replaced: leaving out `nodes` empties the list, and
    // leaving out `tun` goes back to system-proxy mode. InstallID, Reserve and uplink_ are not
    // touched, so values a test gave them earlier still apply to its later writes.
    MutexLock l(app->mu);
    app->stateLocked().Settings = settings;
    app->stateLocked().Nodes = std::move(nodes);
    tun_ = tun;
  }
  // Writes the engine's document for `node` and returns the file's text.
  std::string writeText(const Node& node, App* a = nullptr) {
    // Without an App of its own, a test writes through the fixture's.
    a = a ? a : app.get();
    nerio::engine::CoreDocument doc = a->document(node);
    // Mode and uplink are laid over the document after the App has built it, so whole-computer
    // documents can be tested with no adapter and no connection.
    doc.tun = tun_;
    doc.uplink = uplink_;
    nerio::base::Error err =
        nerio::engine::writeCoreDocument(nerio::engine::CorePlace{a->dir(), a->xrayPath(), a->portOff()}, doc);
    // This cannot be an ASSERT, which needs a function returning void. After a failed write the
    // code goes on and reads whatever the file holds, so the first failure reported is the one to
    // look at.
    EXPECT_FALSE(err) << err.str();
    return testutil::readAll(platform::joinPath(a->dir(), "config.json"));
  }
  Json write(const Node& node, App* a = nullptr) { return Json::parse(writeText(node, a)); }
  std::string failoverName() { return app->status().failoverName; }
  void expectGolden(const std::string& text, const std::string& name) {
    std::string want = testutil::readAll(std::string(NERIO_TEST_SRC) + "/unit/engine/golden/" + name);
    // Also protects the call to back() below, which is undefined on an empty string. The ASSERT
    // leaves only this helper; the calling test carries on.
    ASSERT_FALSE(want.empty()) << name;
    if (want.back() == '\n') want.pop_back();  // the fixture file ends in a line feed, the document does not
    // The folder as the document writes it: JSON-escaped, with the
    // platform's separator.
    std::string folder = Json(platform::joinPath(tmp.path(), "")).dump();
    // Drops the quotes that dump() puts around the string, leaving the escaped text as it stands
    // inside the document. The temporary folder differs on each run, so it is replaced by a fixed
    // marker before comparing.
    folder = folder.substr(1, folder.size() - 2);
    EXPECT_EQ(nerio::base::replaceAll(text, folder, "@DIR@/"), want) << name;
  }
};

// The rules whose "outboundTag" is `tag`, in order.
std::vector<Json> rulesTo(const Json& doc, const std::string& tag) {
  std::vector<Json> out;
  // A rule without "outboundTag" counts as having an empty one, so it is passed over instead of
  // failing the look-up. The matches are copies and stay valid after `doc` is gone.
  for (const auto& r : doc["routing"]["rules"])
    if (r.value("outboundTag", "") == tag) out.push_back(r);
  return out;
}

// A second server is listed on purpose: the empty failover name shows that having a candidate is
// not enough while the settings do not ask for failover.
TEST_F(ConfigDoc, GoldenSystemProxyDefault) {
  setState("", {mainServer(), server("Nerio-NL-1", "192.0.2.20", "xhttp")});
  std::string text = writeText(mainServer());
  expectGolden(text, "system_proxy_default.json");
  EXPECT_EQ(failoverName(), "");
}

TEST_F(ConfigDoc, GoldenTun) {
  Node edge = server("Nerio-NL-2", "edge.nerio.example", "ws");
  edge.UUID = "6b1d2c3e-4f50-4a61-8b72-9c83d4e5f607";
  edge.Path = "/ws";
  edge.SNI = "edge.nerio.example";
  edge.Security = "tls";
  // The list mixes the forms a server's host can take: IPv4, IPv6, a name, an empty host, and
  // hosts that occur twice. The golden file thus also fixes how repeated and empty hosts are
  // treated.
  setState("",
           {edge, server("Nerio-DE-1", "192.0.2.10", "xhttp"), server("Nerio-FI-1", "2001:db8::5", "xhttp"),
            server("Nerio-X", "srv.nerio.example", "raw"), server("E", "", "xhttp"),
            server("Nerio-NL-2-R", "edge.nerio.example", "raw"), server("dup", "192.0.2.10", "raw")},
           true);
  expectGolden(writeText(edge), "tun.json");
}

TEST_F(ConfigDoc, GoldenFailover) {
  Node partner = realityServer("Nerio-NL-1", "192.0.2.20", "/media", "www.cover-two.example",
                               "Qm9udXNQbGFjZWhvbGRlcktleVR3b0Zvck5lcmlvMDI", "1b2c3d4e5f607182");
  // The expected partner is last in the list. Before it come a "ws" server at the same address and
  // one whose tag contains the "RU-WL" put into Reserve below, so taking simply the next server
  // would fail the test.
  setState(R"({"failoverShare": 100, "failoverProbeSec": 30, "ruZones": ["domain:ru"], "ruServices": ["domain:vk.com"],
      "ruIps": ["5.255.255.0/24"], "directServices": ["full:bank.example"],
      "extraRules": ["proxy; domain=full:x.example", "direct; ip=10.0.0.0/8; port=80"]})",
           {mainServer(), server("Nerio-NL-1-ws", "192.0.2.20", "ws"), server("Nerio-RU-WL", "203.0.113.9", "xhttp"),
            partner});
  {
    MutexLock l(app->mu);
    app->stateLocked().InstallID = "win-0123456789abcdef";
    app->stateLocked().Reserve = {"RU-WL"};
  }
  expectGolden(writeText(mainServer()), "failover.json");
  EXPECT_EQ(failoverName(), "Nerio-NL-1");

  // Every write decides afresh: without the group the name is cleared.
  setState("", {mainServer(), partner});
  // InstallID and Reserve are still set from the first half, and the partner is still listed, so
  // it is the missing failoverShare that makes the group disappear.
  Json doc = write(mainServer());
  EXPECT_EQ(failoverName(), "");
  EXPECT_FALSE(doc.contains("observatory"));
  EXPECT_FALSE(doc["routing"].contains("balancers"));
  EXPECT_EQ(doc["inbounds"].size(), 2u);
}

TEST_F(ConfigDoc, GoldenNoGeoFiles) {
  // SetUp has put the files there, so they have to be removed before the write.
  geoFiles(false);
  Node n = server("Nerio-LV-1", "192.0.2.30", "ws");
  n.Port = 8080;
  n.UUID = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  // The characters <, > and & show how the writer escapes them; a later test requires that < and &
  // never appear literally in the text.
  n.Path = "/a<b>&c";
  // The server list stays empty here: the server being connected to need not be in it.
  setState(R"({"fragmentPackets": "1-3", "tcpKeepAliveIdleSec": 0, "tcpKeepAliveIntervalSec": 0})");
  expectGolden(writeText(n), "no_geo_files.json");
}

TEST_F(ConfigDoc, DirectListsTable) {
  struct Case {
    const char* settings;
    bool geo;
    std::vector<std::string> ruleDomains;  // rule 8; empty: absent
    std::vector<std::string> ruleIps;      // rule 9; empty: absent
    std::vector<std::string> dnsDomains;   // direct DNS server; empty: absent
  } cases[] = {
      {R"({"ruServices": ["domain:a.example"]})", true,
       {"geosite:private", "domain:a.example", "geosite:category-ru"},
       {"geoip:private", "geoip:ru"},
       {"domain:a.example", "geosite:category-ru"}},
      {R"({"ruZones": ["geosite:x"], "ruServices": ["geoip:y"], "ruIps": ["1.2.3.0/24"]})", false, {}, {}, {}},
      {R"({"ruZones": ["domain:ru", "geosite:x"], "ruIps": ["1.2.3.0/24"]})", true,
       {"geosite:private", "domain:ru", "geosite:x", "geosite:category-ru"},
       {"geoip:private", "1.2.3.0/24"},
       {"domain:ru", "geosite:x", "geosite:category-ru"}},
      {R"({"ruZones": ["domain:ru", "geosite:x"], "ruIps": ["1.2.3.0/24"]})", false,
       {"domain:ru"}, {}, {"domain:ru"}},
      {R"({"dnsDirect": ""})", true,
       {"geosite:private", "domain:ru", "domain:su", "domain:xn--p1ai", "domain:oneme.ru", "domain:tamtam.chat",
        "domain:vk.com", "domain:vk.ru", "domain:userapi.com", "domain:vkuser.net", "domain:vk-cdn.net",
        "domain:mycdn.me", "domain:wbbasket.ru", "domain:ozone.ru", "geosite:category-ru"},
       {"geoip:private", "geoip:ru"},
       {}},
  };
  for (const auto& c : cases) {
    geoFiles(c.geo);
    setState(c.settings);
    Node n = mainServer();
    n.Host = "";  // no rule for the server itself
    Json doc = write(n);
    std::vector<std::string> domains, ips, dns;
    // Each find overwrites the one before, so the last matching rule counts. Where rule 8 or 9 is
    // absent, an earlier direct rule would be taken for it; that is why the server's host is
    // blanked above and the direct resolver's own address rule is skipped below.
    for (const auto& r : rulesTo(doc, "direct")) {
      if (r.contains("domain")) domains = r["domain"].get<std::vector<std::string>>();
      if (r.contains("ip") && r["ip"] != Json::array({"77.88.8.8"})) ips = r["ip"].get<std::vector<std::string>>();
    }
    // Only the resolver bound to certain domains is written as an object; the others are plain
    // strings and have no list to read.
    for (const auto& s : doc["dns"]["servers"])
      if (s.is_object()) dns = s["domains"].get<std::vector<std::string>>();
    EXPECT_EQ(domains, c.ruleDomains) << c.settings << " geo=" << c.geo;
    EXPECT_EQ(ips, c.ruleIps) << c.settings << " geo=" << c.geo;
    EXPECT_EQ(dns, c.dnsDomains) << c.settings << " geo=" << c.geo;
  }
}

TEST_F(ConfigDoc, DnsDirectAsNameOrEmpty) {
  setState(R"({"dnsDirect": "dns.yandex.example", "dnsOther": ["https://doh.example/dns-query"]})");
  Json doc = write(mainServer());
  EXPECT_EQ(doc["dns"]["servers"][0]["address"], "dns.yandex.example");
  EXPECT_EQ(doc["dns"]["servers"][1], "https://doh.example/dns-query");
  EXPECT_EQ(doc["dns"]["servers"].size(), 2u);
  // A resolver given by name has no address to match, so it gets no rule of its own. Rules without
  // "ip" yield null here, which is never equal to the array.
  for (const auto& r : rulesTo(doc, "direct")) EXPECT_NE(r.value("ip", Json()), Json::array({"dns.yandex.example"}));

  setState(R"({"dnsDirect": ""})");
  doc = write(mainServer());
  // An empty dnsDirect removes the direct resolver, and as dnsOther is not given, the two built-in
  // resolvers remain.
  EXPECT_EQ(doc["dns"]["servers"], Json::parse(R"(["https://1.1.1.1/dns-query", "https://dns.google/dns-query"])"));
  EXPECT_EQ(rulesTo(doc, "direct").size(), 3u);  // server, rule 8, rule 9
}

TEST_F(ConfigDoc, ServerHostRuleDependsOnIpLiteral) {
  struct Case {
    const char* host;
    bool ip;
  } cases[] = {
      {"1.2.3.4", true},         {"0.0.0.0", true},          {"255.255.255.255", true}, {"01.2.3.4", false},
      {"256.1.1.1", false},      {"1.2.3", false},           {"1.2.3.4.5", false},      {"1.2.3.4 ", false},
      {"2001:db8::1", true},     {"::", true},               {"::1", true},             {"::ffff:1.2.3.4", true},
      {"1:2:3:4:5:6:7:8", true}, {"1:2:3:4:5:6:7::", true},  {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4::5:6:7:8", false}, {"1::2::3", false},       {"fe80::1%eth0", false},   {"[::1]", false},
      {":1::", false},           {"1:", false},              {"12345::", false},        {"::1.2.3.256", false},
      {"edge.example", false},   {"1.2.3.4.example", false}, {"ab::cd:EF", true},
  };
  for (const auto& c : cases) {
    Node n = mainServer();
    n.Host = c.host;
    // In system-proxy mode the server's own rule is the first; in whole-computer mode others come
    // before it.
    Json first = write(n)["routing"]["rules"][0];
    if (c.ip) EXPECT_EQ(first["ip"], Json::array({c.host})) << c.host;
    else EXPECT_EQ(first["domain"], Json::array({std::string("full:") + c.host})) << c.host;
  }
}

TEST_F(ConfigDoc, TunWithoutOtherServersAndApiHostPorts) {
  nerio::base::Settings s = nerio::base::defaultSettings();
  s.apiHosts = {"127.0.0.1:8443", "api.example:9000", "[::1]:443", "plain.example"};
  s.siteHost = "site.example";
  nerio::base::setSettings(s);
  // The second server shares the connected one's address, so it adds no rule for other servers.
  setState("", {mainServer(), server("same-host", "192.0.2.10", "ws")}, true);
  Json doc = write(mainServer());
  const Json& rules = doc["routing"]["rules"];
  EXPECT_EQ(rules[0]["outboundTag"], "dns-out");
  EXPECT_EQ(rules[1]["domain"], Json::parse(R"(["full:site.example", "full:127.0.0.1", "full:api.example",
                                                 "full:::1", "full:plain.example"])"));
  EXPECT_EQ(rules[2]["ip"], Json::array({"192.0.2.10"}));  // straight on to the server's own rule
  EXPECT_EQ(doc["inbounds"][2]["tag"], "tun");
}

// The outbounds whose socket option binds them to `uplink`, by tag.
std::vector<std::string> boundTo(const Json& doc, const std::string& uplink) {
  std::vector<std::string> out;
  // Each level is asked for before it is read, since an outbound may have no stream settings, no
  // socket options or no interface.
  for (const auto& o : doc["outbounds"])
    if (o.contains("streamSettings") && o["streamSettings"].contains("sockopt") &&
        o["streamSettings"]["sockopt"].contains("interface") && o["streamSettings"]["sockopt"]["interface"] == uplink)
      out.push_back(o["tag"]);
  return out;
}

// In whole-computer mode every outbound that opens connections of its own
// leaves through the uplink; one that dials through "fragment" leaves that
// to "fragment". Not in system-proxy mode, nor without an uplink.
TEST_F(ConfigDoc, TunBindsWhatLeavesTheComputerToTheUplink) {
  Node partner = server("Nerio-NL-1", "192.0.2.20", "xhttp");
  // The last two cases expect nothing for different reasons: one has an uplink but the wrong mode,
  // the other the right mode but no uplink. In the latter boundTo looks for an empty name, so an
  // "interface" written as an empty string would be caught as well.
  struct Case {
    const char* name;
    const char* remote;
    bool tun;
    const char* uplink;
    std::vector<std::string> bound;
  } cases[] = {
      {"defaults", "", true, "eth0", {"proxy", "direct", "fragment"}},
      {"fragmenting", R"({"fragmentPackets": "1-3"})", true, "eth0", {"direct", "fragment"}},
      {"failover", R"({"failoverShare": 100})", true, "Ethernet 2", {"proxy", "reserve", "direct", "fragment"}},
      {"system proxy", "", false, "eth0", {}},
      {"no uplink", "", true, "", {}},
  };
  for (const auto& c : cases) {
    setState(c.remote, {mainServer(), partner}, c.tun);
    {
      MutexLock l(app->mu);
      app->stateLocked().InstallID = "win-0123456789abcdef";
    }
    uplink_ = c.uplink;
    Json doc = write(mainServer());
    EXPECT_EQ(boundTo(doc, c.uplink), c.bound) << c.name;
    const Json& proxy = doc["outbounds"][0];
    // Here the proxy dials through "fragment", so a binding of its own would be in the wrong
    // place; the binding belongs on the outbound that opens the socket.
    if (std::string(c.name) == "fragmenting") {
      EXPECT_EQ(proxy["streamSettings"]["sockopt"]["dialerProxy"], "fragment");
      EXPECT_FALSE(proxy["streamSettings"]["sockopt"].contains("interface"));
    }
    // What the outbound had stays.
    if (c.tun && *c.uplink) {
      EXPECT_EQ(proxy["streamSettings"]["network"], "xhttp") << c.name;
    }
  }
}

// In whole-computer mode the servers' host names go to the direct resolver
// first, so that the core's own look-up of its server never needs the
// server; the document is otherwise as before.
TEST_F(ConfigDoc, TunResolvesServerNamesDirectly) {
  Node named = server("Nerio-N", "srv.nerio.example", "raw");
  Node other = server("Nerio-O", "other.nerio.example", "raw");
  struct Case {
    const char* name;
    const char* remote;
    bool tun;
    Node connected;
    Json first;  // the first DNS server; null: none for the servers' names
  } cases[] = {
      {"named servers", "", true, named,
       Json::parse(R"({"address": "77.88.8.8", "port": 53, "skipFallback": true,
                       "domains": ["full:srv.nerio.example", "full:other.nerio.example"]})")},
      {"other direct resolver", R"({"dnsDirect": "195.208.4.1"})", true, mainServer(),
       Json::parse(R"({"address": "195.208.4.1", "port": 53, "skipFallback": true,
                       "domains": ["full:srv.nerio.example", "full:other.nerio.example"]})")},
      {"system proxy", "", false, named, nullptr},
      {"no direct resolver", R"({"dnsDirect": ""})", true, named, nullptr},
  };
  for (const auto& c : cases) {
    // `named` is listed twice and mainServer has only an address, yet each name is expected once,
    // in list order. The second case connects to mainServer and still expects both names, so the
    // list covers all servers and not just the connected one.
    setState(c.remote, {mainServer(), named, other, named}, c.tun);
    Json servers = write(c.connected)["dns"]["servers"];
    if (c.first.is_null()) {
      // The direct resolver may still be there as an object with its own domains, so the check is
      // that no entry begins with a server's name, not that there are no objects.
      for (const auto& s : servers)
        if (s.is_object()) {
          EXPECT_NE(s["domains"][0], "full:srv.nerio.example") << c.name << servers.dump();
        }
    } else {
      EXPECT_EQ(servers[0], c.first) << c.name;
      EXPECT_EQ(servers.size(), 4u) << c.name << servers.dump();  // then the direct one and the two others
    }
  }
  // Servers by address only: nothing to resolve.
  setState("", {mainServer()}, true);
  // Three are the direct resolver and the two built-in others, one fewer than when there are names
  // to resolve.
  EXPECT_EQ(write(mainServer())["dns"]["servers"].size(), 3u);
}

// The adapter's DNS address comes from the one setting the adapter checks
// ask, in the DNS rule and in the adapter's own settings alike.
TEST_F(ConfigDoc, TheAdapterDnsComesFromTheTunDnsSetting) {
  // The port is optional and falls back to 53. The rule carries it as a string, which is why the
  // expected values are text.
  struct Case {
    const char* tunDNS;
    const char* host;
    const char* port;
  } cases[] = {{"172.19.0.2:53", "172.19.0.2", "53"}, {"172.19.0.3:5353", "172.19.0.3", "5353"},
               {"172.19.0.2", "172.19.0.2", "53"}};
  for (const auto& c : cases) {
    nerio::base::Settings s = nerio::base::defaultSettings();
    s.tunDNS = c.tunDNS;
    nerio::base::setSettings(s);
    EXPECT_EQ(nerio::engine::adapterDNS().host, c.host) << c.tunDNS;
    setState("", {mainServer()}, true);
    Json doc = write(mainServer());
    const Json& rule = doc["routing"]["rules"][0];
    EXPECT_EQ(rule["ip"], Json::array({c.host})) << c.tunDNS;
    EXPECT_EQ(rule["port"], c.port) << c.tunDNS;
    // The adapter's inbound follows the two local ones, so it is at index 2 and exists only in
    // whole-computer mode.
    const Json& tun = doc["inbounds"][2]["settings"];
    EXPECT_EQ(tun["dns"], Json::array({c.host})) << c.tunDNS;
    EXPECT_EQ(tun["name"], nerio::engine::kAdapterName);
    EXPECT_EQ(tun["gateway"], Json::array({"172.19.0.1/30"}));
  }
}

TEST_F(ConfigDoc, PortOffsetMovesEveryPortAndNeverHasFailover) {
  // Declared before the App that is given it, so that it is destroyed after it.
  nerio::engine::ShiftedPorts trialEnv(nerio::engine::realEnv(), 30);
  App trial(tmp.file("probe"), platform::joinPath(coreDir, "xray"), false, trialEnv);
  ASSERT_FALSE(platform::mkdirAll(trial.dir()));
  {
    MutexLock l(trial.mu);
    // The same share, id and kind of second server bring about a failover group in the uplink
    // test, so its absence here comes from the port offset.
    trial.stateLocked().Settings = R"({"failoverShare": 100})";
    trial.stateLocked().InstallID = "win-0123456789abcdef";
    trial.stateLocked().Nodes = {mainServer(), server("B", "192.0.2.20", "xhttp")};
  }
  Json doc = write(mainServer(), &trial);
  EXPECT_EQ(trial.status().failoverName, "");
  // The offset is added to each port: 10808 + 30 = 10838, 10809 + 30 = 10839, and 10813 + 30 =
  // 10843 for the metrics. It also goes into the log's name, core30.log in place of core0.log, so
  // a trial core does not write to the main one's log.
  EXPECT_EQ(doc["inbounds"][0]["port"], 10838);
  EXPECT_EQ(doc["inbounds"][1]["port"], 10839);
  EXPECT_EQ(doc["inbounds"].size(), 2u);
  EXPECT_EQ(doc["metrics"]["listen"], "127.0.0.1:10843");
  EXPECT_EQ(doc["log"]["error"], platform::joinPath(tmp.file("probe"), "core30.log"));
  EXPECT_FALSE(doc.contains("observatory"));
}

TEST_F(ConfigDoc, ExtraRulesKeepTheirPlaceAndShape) {
  setState(R"({"extraRules": ["block; network=udp; port=443", "direct; ip= , ", "proxy; domain=full:a.example"],
               "directServices": ["full:d.example"]})");
  Json rules = write(mainServer())["routing"]["rules"];
  // server, directServices, dnsDirect, two extra rules, rule 8, rule 9, IPv6
  // block: the rule with nothing to match is left out, as the core would
  // refuse it
  ASSERT_EQ(rules.size(), 8u);
  // Network and port are passed on as strings, while domains become an array even when there is
  // only one. The extra rules keep the order they have in the settings.
  EXPECT_EQ(rules[3], Json::parse(R"({"type": "field", "outboundTag": "block", "network": "udp", "port": "443"})"));
  EXPECT_EQ(rules[4], Json::parse(R"({"type": "field", "outboundTag": "proxy", "domain": ["full:a.example"]})"));
  EXPECT_EQ(rules[7]["ip"], Json::array({"::/0"}));
}

// The keep-alives take effect on the socket that reaches the server: the
// proxy outbound's own, or, with fragmentation on, the fragment outbound's.
TEST_F(ConfigDoc, KeepAlivesGoWhereTheServersSocketIsOpened) {
  // A zero leaves the key out instead of writing 0, and once no key is left the whole object goes
  // too, as the last two cases show.
  struct Case {
    const char* settings;
    const char* proxySockopt;     // nullptr: none
    const char* fragmentStream;   // the fragment outbound's "streamSettings"; nullptr: none
  } cases[] = {
      {"", R"({"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 15})", nullptr},
      {R"({"fragmentPackets": "tlshello"})", R"({"dialerProxy": "fragment"})",
       R"({"sockopt": {"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 15}})"},
      {R"({"fragmentPackets": "1-3", "tcpKeepAliveIdleSec": 0})", R"({"dialerProxy": "fragment"})",
       R"({"sockopt": {"tcpKeepAliveInterval": 15}})"},
      {R"({"fragmentPackets": "1-3", "tcpKeepAliveIdleSec": 0, "tcpKeepAliveIntervalSec": 0})",
       R"({"dialerProxy": "fragment"})", nullptr},
      {R"({"tcpKeepAliveIdleSec": 0, "tcpKeepAliveIntervalSec": 0})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    setState(c.settings);
    Json doc = write(mainServer());
    const Json& proxy = doc["outbounds"][0]["streamSettings"];
    // Index 4 holds only without failover, because a "reserve" outbound would come earlier and
    // shift it. The tag is asserted first so that a changed order is reported as such.
    const Json& fragment = doc["outbounds"][4];
    ASSERT_EQ(fragment["tag"], "fragment");
    if (c.proxySockopt) EXPECT_EQ(proxy["sockopt"], Json::parse(c.proxySockopt)) << c.settings;
    else EXPECT_FALSE(proxy.contains("sockopt")) << c.settings;
    if (c.fragmentStream) EXPECT_EQ(fragment["streamSettings"], Json::parse(c.fragmentStream)) << c.settings;
    else EXPECT_FALSE(fragment.contains("streamSettings")) << c.settings;
  }
}

TEST_F(ConfigDoc, FileIsOwnerOnlyTruncatedAndWithoutFinalLineFeed) {
  // The old file is made much longer than a document and readable by others, so a leftover tail or
  // an inherited mode would show.
  testutil::writeAll(tmp.file("config.json"), std::string(200000, 'x'));
  testutil::setModeBits(tmp.file("config.json"), 0644);
  std::string text = writeText(mainServer());
  EXPECT_EQ(text.back(), '}');
  // Looks for eleven x's in a row, long enough that ordinary words of the document, such as
  // "xhttp", do not match.
  EXPECT_EQ(text.find('x' + std::string(10, 'x')), std::string::npos);
  int mode = testutil::modeBits(tmp.file("config.json"));
  // A mode of -1 means there are no mode bits to compare, so the check is left out.
  if (mode != -1) {
    EXPECT_EQ(mode, 0600);
  }
  EXPECT_FALSE(testutil::exists(tmp.file("config.json.tmp")));
}

TEST_F(ConfigDoc, BackslashesOfAWindowsStylePathAreDoubled) {
  // One folder whose name holds backslashes here, nested folders on Windows.
  std::string dir = platform::joinPath(tmp.path(), "Users\\Nerio");
  ASSERT_FALSE(platform::mkdirAll(dir));
  App a(dir, platform::joinPath(coreDir, "xray"), false);
  std::string text = writeText(mainServer(), &a);
  // The C++ literal stands for two backslashes in the file, the JSON form of the single one in the
  // path. Parsing below must give the single one back.
  EXPECT_NE(text.find("Users\\\\Nerio"), std::string::npos) << text;
  EXPECT_EQ(Json::parse(text)["log"]["error"], platform::joinPath(dir, "core0.log"));
}

TEST_F(ConfigDoc, WriteErrorIsReturned) {
  // The folder is deliberately not created, and writing does not create it. writeConfig is called
  // directly because the fixture's writeText would count the expected error as a failure.
  App a(tmp.file("missing/folder"), platform::joinPath(coreDir, "xray"), false);
  EXPECT_TRUE(a.writeConfig(mainServer()));
}

TEST_F(ConfigDoc, HaveGeoFilesNeedsBothFilesBesideTheCore) {
  const std::string core = app->xrayPath();
  EXPECT_TRUE(nerio::engine::haveGeoFiles(core));
  std::string geosite = platform::joinPath(coreDir, "geosite.dat");
  ASSERT_FALSE(platform::removeFile(geosite));
  EXPECT_FALSE(nerio::engine::haveGeoFiles(core));
  ASSERT_FALSE(platform::mkdirAll(geosite));  // a folder is no file
  EXPECT_FALSE(nerio::engine::haveGeoFiles(core));
  // The folder has to go before a file can be written under the same name.
  ASSERT_FALSE(platform::removeAll(geosite));
  // An empty file is enough: the check asks whether the file exists, not whether its content is
  // usable.
  testutil::writeAll(geosite, "");
  EXPECT_TRUE(nerio::engine::haveGeoFiles(core));
  // The data folder does not count: only the core's folder does.
  EXPECT_FALSE(nerio::engine::haveGeoFiles(tmp.file("other/xray")));
}

TEST_F(ConfigDoc, HostileSettingsStillGiveAWholeDocument) {
  // In order: broken JSON, JSON that is not an object, a byte that is not valid UTF-8, numbers too
  // large for a double, and markup characters. None of them may prevent a document that parses and
  // begins with the proxy outbound.
  for (const char* s : {"{", "[]", "\xff", R"({"extraRules": [1e400, "direct; ip=1e400"], "bufferSizeKB": 1e400})",
                        R"({"dnsOther": [""], "dnsDirect": "<script>", "fragmentPackets": "&"})"}) {
    setState(s);
    std::string text = writeText(mainServer());
    EXPECT_EQ(text.find('<'), std::string::npos) << s;
    EXPECT_EQ(text.find('&'), std::string::npos) << s;
    Json doc = Json::parse(text);
    EXPECT_EQ(doc["outbounds"][0]["tag"], "proxy") << s;
  }
}

}  // namespace
