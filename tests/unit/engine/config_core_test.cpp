// The real core judges every kind of document the engine writes: "xray run
// -test" must accept it (with the data files looked for where the engine's
// core looks for them), and, but for TUN mode, which needs an adapter, the
// engine's own start must bring the core up to its SOCKS port. A document
// the core refuses is a fault of the engine.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "base/http.h"
#include "base/settings.h"
#include "base/strings.h"
#include "doubles/core/loopback.h"
#include "doubles/core/page_server.h"
#include "doubles/xray/xray_server.h"
#include "engine/app.h"
#include "engine/probe.h"
#include "platform/files.h"
#include "testutil/channel.h"
#include "testutil/cores.h"
#include "testutil/testutil.h"

using nerio::base::MutexLock;
using nerio::chans::Node;
using nerio::engine::App;
namespace platform = nerio::platform;

namespace {

constexpr const char* kUuid = "0f5c7a52-3e1d-4b8a-9c6e-2d4f8a1b3c5e";
// A Reality public key of the right form (32 bytes, base64 without padding).
constexpr const char* kRealityKey = "Y6Fg3Rs2mH3h0rH6HhWzt0zz1mY8vH1lFzKxrfgEukE";

// Servers that never answer: the documents are judged, not the channel.
Node server(const std::string& tag, const std::string& host, const std::string& net) {
  Node n;
  n.Tag = tag;
  n.Host = host;
  n.Port = 443;
  n.UUID = kUuid;
  n.Net = net;
  n.Path = "/stream";
  n.SNI = "cover.example";
  return n;
}
Node xhttpTls() {
  Node n = server("Nerio-DE-1", "192.0.2.10", "xhttp");
  n.Security = "tls";
  n.ALPN = "h2,http/1.1";
  return n;
}
Node xhttpReality() {
  Node n = server("Nerio-DE-2", "192.0.2.11", "xhttp");
  n.Security = "reality";
  n.PBK = kRealityKey;
  n.SID = "0a1b2c3d";
  n.Mode = "packet-up";
  return n;
}
Node wsTls() {
  Node n = server("Nerio-NL-1", "edge.nerio.example", "ws");
  n.Security = "tls";
  n.ALPN = "http/1.1";
  return n;
}
Node wsPlain() { return server("Nerio-NL-2", "2001:db8::7", "ws"); }
Node rawRealityVision() {
  Node n = server("Nerio-FI-1", "192.0.2.12", "raw");
  n.Path = "";
  n.Security = "reality";
  n.PBK = kRealityKey;
  n.SID = "0a1b2c3d4e5f6071";
  n.Flow = "xtls-rprx-vision";
  return n;
}
Node rawTlsVision() {
  Node n = server("Nerio-FI-2", "raw.nerio.example", "raw");
  n.Path = "";
  n.Security = "tls";
  n.ALPN = "h2";
  n.Flow = "xtls-rprx-vision";
  return n;
}
Node noTransportName() {
  Node n = server("Nerio-LV-1", "192.0.2.13", "");
  n.Security = "tls";
  return n;
}

struct Doc {
  const char* name;
  Node node;                // the connected server
  const char* settings = "";
  std::vector<Node> nodes = {};  // the engine's list; the connected server alone when empty
  bool tun = false;
  bool geoFiles = true;
  const char* failover = "";  // the partner the document must name
};

class ConfigCore : public ::testing::Test {
 protected:
  void SetUp() override { nerio::base::setSettings(nerio::base::defaultSettings()); }
  void TearDown() override { nerio::base::setSettings(nerio::base::defaultSettings()); }

  // Writes the document of `d` into a data folder of its own, beside a
  // core folder with or without the data files. Returns the engine object.
  std::unique_ptr<App> engineFor(const Doc& d, const std::string& where) {
    std::string coreDir = tmp.file(where + "-core");
    std::string dataDir = tmp.file(where + "-data");
    EXPECT_FALSE(platform::mkdirAll(coreDir));
    EXPECT_FALSE(platform::mkdirAll(dataDir));
    testutil::installXrayCore(platform::joinPath(coreDir, "xray"), d.geoFiles);
    auto app = std::make_unique<App>(dataDir, platform::joinPath(coreDir, "xray"), false);
    MutexLock l(app->mu);
    app->stateLocked().Settings = d.settings;
    app->stateLocked().Nodes = d.nodes.empty() ? std::vector<Node>{d.node} : d.nodes;
    app->stateLocked().InstallID = "win-0123456789abcdef";
    return app;
  }
  // Writes the engine's document of `d` ("config.json"); the mode is the
  // document's (a connect decides it, here without the adapter it needs).
  static nerio::base::Error writeDoc(App& app, const Doc& d) {
    nerio::engine::CoreDocument doc = app.document(d.node);
    doc.tun = d.tun;
    return nerio::engine::writeCoreDocument(nerio::engine::CorePlace{app.dir(), app.xrayPath(), app.portOff()}, doc);
  }

  testutil::TempDir tmp;
};

const Doc kDocs[] = {
    {.name = "system proxy, xhttp over TLS with the default tuning", .node = xhttpTls()},
    {.name = "xhttp with Reality", .node = xhttpReality()},
    {.name = "a server stored without a transport name", .node = noTransportName()},
    {.name = "ws over TLS with ALPN", .node = wsTls()},
    {.name = "ws without security, IPv6 host", .node = wsPlain()},
    {.name = "raw, Reality, vision flow", .node = rawRealityVision()},
    {.name = "raw, TLS, vision flow", .node = rawTlsVision()},
    {.name = "TUN mode",
     .node = xhttpTls(),
     .nodes = {xhttpTls(), wsTls(), wsPlain(), server("Nerio-X", "srv.nerio.example", "raw"), server("E", "", "xhttp")},
     .tun = true},
    {.name = "failover group",
     .node = xhttpReality(),
     .settings = R"({"failoverShare": 100, "extraRules": ["proxy; domain=full:a.example", "block; network=udp; port=443"]})",
     .nodes = {xhttpReality(), wsTls(), xhttpTls()},
     .failover = "Nerio-DE-1"},
    {.name = "failover group in TUN mode",
     .node = wsTls(),
     .settings = R"({"failoverShare": 100})",
     .nodes = {wsTls(), wsPlain()},
     .tun = true,
     .failover = "Nerio-NL-2"},
    {.name = "fragmentation on, keep-alives off",
     .node = xhttpTls(),
     .settings = R"({"fragmentPackets": "tlshello", "tcpKeepAliveIdleSec": 0, "tcpKeepAliveIntervalSec": 0})"},
    {.name = "fragmentation of the first packets, with keep-alives",
     .node = wsTls(),
     .settings = R"({"fragmentPackets": "1-3", "fragmentLength": "10-20", "fragmentInterval": "0"})"},
    {.name = "the service's own tuning of xhttp",
     .node = xhttpTls(),
     .settings = R"({"xPadding": "50-500", "h2KeepAliveSec": 45,
                     "xmux": {"maxConcurrency": "16-32", "cMaxReuseTimes": 0, "hMaxRequestTimes": "600-900",
                              "hMaxReusableSecs": 1800},
                     "bufferSizeKB": 512, "connIdleSec": 30})"},
    {.name = "extra rules of every matcher kind",
     .node = xhttpTls(),
     .settings = R"({"extraRules": [
         "direct; ip=10.0.0.0/8,192.168.1.1,2001:db8::/32,geoip:private",
         "proxy; domain=full:a.example,domain:b.example,keyword:tracker,regexp:^c\\.example$,geosite:category-ru",
         "block; network=udp; port=443",
         "block; network=tcp,udp; port=1000-2000,3000",
         "direct; domain=domain:d.example; port=80; network=tcp"]})"},
    {.name = "Russian lists of the service, geo files present",
     .node = xhttpTls(),
     .settings = R"({"ruZones": ["domain:ru", "geosite:category-ru"], "ruServices": ["domain:vk.com"],
                     "ruIps": ["5.255.255.0/24", "geoip:ru"], "directServices": ["full:bank.example", "geosite:private"],
                     "dnsDirect": "dns.yandex.example", "dnsOther": ["https://doh.example/dns-query", "8.8.8.8"]})"},
    {.name = "default geo rules, geo files absent", .node = xhttpTls(), .geoFiles = false},
    {.name = "Russian lists of the service, geo files absent",
     .node = wsTls(),
     .settings = R"({"ruZones": ["geosite:category-ru", "domain:ru"], "ruServices": ["geoip:ru"],
                     "ruIps": ["5.255.255.0/24"]})",
     .geoFiles = false},
    {.name = "direct DNS off", .node = xhttpTls(), .settings = R"({"dnsDirect": ""})"},
};

TEST_F(ConfigCore, EveryDocumentPassesTheRealCoresCheck) {
  int i = 0;
  for (const Doc& d : kDocs) {
    SCOPED_TRACE(d.name);
    auto app = engineFor(d, "check" + std::to_string(i++));
    ASSERT_FALSE(writeDoc(*app, d));
    EXPECT_EQ(app->status().failoverName, d.failover);
    std::string config = platform::joinPath(app->dir(), "config.json");
    EXPECT_EQ(testutil::coreRefusal(config, platform::dirName(app->xrayPath())), "") << testutil::readAll(config);
  }
}

TEST_F(ConfigCore, EveryDocumentButTunStartsTheRealCore) {
  ASSERT_TRUE(testutil::eventually(testutil::corePortsFree, std::chrono::seconds(60))) << "another core holds the ports";
  int i = 0;
  for (const Doc& d : kDocs) {
    if (d.tun) continue;
    SCOPED_TRACE(d.name);
    auto app = engineFor(d, "start" + std::to_string(i++));
    MutexLock run(app->runMu);
    nerio::base::Error e = app->startXray(d.node);
    EXPECT_FALSE(e) << e.str() << "\n" << testutil::readAll(platform::joinPath(app->dir(), "core0.out"));
    app->stopXray();
  }
}

// A SOCKS5 CONNECT through the engine's core to 127.0.0.1:`port`, with one
// byte sent so the core opens its stream to the server. The socket, or
// kNoSocket.
nerio::doubles::Socket openStream(int port) {
  auto d = nerio::doubles::dialTcp("127.0.0.1", nerio::engine::kSocksPort, std::chrono::seconds(2));
  if (!d.ok()) return nerio::doubles::kNoSocket;
  std::string req = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
  unsigned char reply[12];
  size_t got = 0;
  if (nerio::doubles::sendAll(d.val, req.data(), req.size())) {
    while (got < sizeof reply) {
      ssize_t n = recv(d.val, reply + got, sizeof reply - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  if (got != sizeof reply || reply[1] != 0 || reply[3] != 0 || !nerio::doubles::sendAll(d.val, "x", 1)) {
    nerio::doubles::closeSocket(d.val);
    return nerio::doubles::kNoSocket;
  }
  return d.val;
}

// The core keeps its own limits on xhttp's connections only when the
// document names none; the engine writes them beside its keep-alive. Streams
// that run at once then each get a connection of their own (the core's
// limit is one stream per connection), where the keep-alive alone would put
// every stream of the computer on one connection for as long as it lives.
TEST_F(ConfigCore, XhttpStreamsAtOnceGetConnectionsOfTheirOwn) {
  ASSERT_TRUE(testutil::eventually(testutil::corePortsFree, std::chrono::seconds(60))) << "another core holds the ports";
  using namespace nerio::doubles;
  auto server = VlessServer::start(
      {.uuid = kUuid, .transport = Transport::Xhttp, .path = "/x", .security = Security::Tls});
  ASSERT_TRUE(server.ok()) << server.err.str();
  testutil::ScopedEnv ca("SSL_CERT_FILE", server.val->caFile());
  auto sink = listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(sink.ok()) << sink.err.str();
  const int sinkPort = localPort(sink.val);
  Doc d{.name = "xhttp over TLS", .node = server.val->node("Nerio-X")};
  d.geoFiles = false;  // loopback destinations go through the server
  auto app = engineFor(d, "xmux");
  {
    MutexLock run(app->runMu);
    nerio::base::Error e = app->startXray(d.node);
    ASSERT_FALSE(e) << e.str();
  }
  // The source ports of the server's connections that carried a stream.
  const std::regex line("from 127\\.0\\.0\\.1:(\\d+) accepted tcp:127\\.0\\.0\\.1:" + std::to_string(sinkPort));
  auto streams = [&] {
    std::vector<std::string> ports;
    std::string log = server.val->accessLog();
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) ports.push_back((*it)[1]);
    return ports;
  };
  constexpr size_t kStreams = 5;
  std::vector<Socket> open;
  for (size_t i = 1; i <= kStreams; ++i) {
    Socket s = openStream(sinkPort);
    ASSERT_NE(s, kNoSocket);
    open.push_back(s);
    // One at a time, each still open when the next starts.
    ASSERT_TRUE(testutil::eventually([&] { return streams().size() == i; })) << server.val->accessLog();
  }
  std::vector<std::string> ports = streams();
  EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()).size(), kStreams) << server.val->accessLog();
  for (Socket s : open) closeSocket(s);
  closeSocket(sink.val);
  MutexLock run(app->runMu);
  app->stopXray();
}

nerio::base::Result<nerio::base::HttpResponse> fetch(const std::string& url, const std::string& proxy) {
  nerio::base::HttpRequest req;
  req.url = url;
  req.proxy = proxy;
  req.timeout = std::chrono::seconds(3);
  return nerio::base::httpDo(req);
}

// The observer reads the core's counters of the user's traffic, whichever
// outbound carries it: the connected server's, the failover partner's while
// the connected server is dead, or the connected server's through the
// fragment outbound.
TEST_F(ConfigCore, TheObserversCountersMoveWithTheUsersTraffic) {
  ASSERT_TRUE(testutil::eventually(testutil::corePortsFree, std::chrono::seconds(60))) << "another core holds the ports";
  using namespace nerio::doubles;
  auto page = PageServer::start("127.0.0.1");
  ASSERT_TRUE(page.ok()) << page.err.str();
  struct Case {
    const char* name;
    const char* settings;
    bool mainDead;        // the connected server does not answer; the partner carries
    const char* carrier;  // the outbound whose counters move
  } cases[] = {
      {"plain", "", false, "proxy"},
      {"fragmentation on", R"({"fragmentPackets": "1-3"})", false, "proxy"},
      {"failover partner carrying", R"({"failoverShare": 100, "failoverProbeSec": 5})", true, "reserve"},
  };
  constexpr size_t kBytes = 65536;
  const std::string metrics = "http://127.0.0.1:" + std::to_string(nerio::engine::kMetricsPort) + "/debug/vars";
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Over TLS, as the service's servers are: the core counts nothing sent
    // on a plain raw VLESS connection.
    auto server = VlessServer::start(
        {.host = c.mainDead ? "127.0.0.3" : "127.0.0.2", .uuid = kUuid, .security = Security::Tls});
    ASSERT_TRUE(server.ok()) << server.err.str();
    testutil::ScopedEnv ca("SSL_CERT_FILE", server.val->caFile());
    Node carrier = server.val->node("Nerio-B");
    Node connected = carrier;
    if (c.mainDead) {
      connected = server.val->node("Nerio-A");
      connected.Host = "127.0.0.2";
      connected.Port = freePort("127.0.0.2");  // nothing listens
    }
    Doc d{.name = c.name, .node = connected, .settings = c.settings, .nodes = {connected, carrier}};
    d.geoFiles = false;  // loopback destinations go through the server
    auto app = engineFor(d, "count" + std::to_string(i++));
    {
      MutexLock run(app->runMu);
      ASSERT_FALSE(app->startXray(connected));
    }
    EXPECT_EQ(app->status().failoverName, c.mainDead ? "Nerio-B" : "");
    nerio::engine::Traffic before = nerio::engine::coreTraffic(nerio::engine::kMetricsPort);
    ASSERT_TRUE(before.found);
    // The partner takes over once the core's own probe finds the connected
    // server dead.
    ASSERT_TRUE(testutil::eventually(
        [&] {
          auto r = fetch(page.val->url("/bytes/" + std::to_string(kBytes)), "socks5h://127.0.0.1:10808");
          return r.ok() && r.val.body.size() == kBytes;
        },
        std::chrono::seconds(30)));
    nerio::engine::Traffic after = nerio::engine::coreTraffic(nerio::engine::kMetricsPort);
    ASSERT_TRUE(after.found);
    EXPECT_GE(after.down - before.down, static_cast<int64_t>(kBytes));
    EXPECT_GT(after.up, before.up);
    auto vars = fetch(metrics, "");
    ASSERT_TRUE(vars.ok());
    nerio::base::Json outbound = nerio::base::Json::parse(vars.val.body)["stats"]["outbound"];
    EXPECT_GE(outbound[c.carrier]["downlink"].get<int64_t>(), static_cast<int64_t>(kBytes)) << outbound.dump();
    if (c.mainDead) {
      EXPECT_LT(outbound["proxy"]["downlink"].get<int64_t>(), static_cast<int64_t>(kBytes));
    }
    MutexLock run(app->runMu);
    app->stopXray();
  }
}

// When the keep-alive timer of the core's connection to 127.0.0.2:`port`
// fires, in milliseconds from now; nothing when there is no such connection
// or no keep-alive timer runs on it.
std::optional<long> keepAliveLeftMs(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  char remote[32];
  snprintf(remote, sizeof remote, "0200007F:%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, rem, st, queues, timer;
    in >> sl >> local >> rem >> st >> queues >> timer;
    if (rem != remote || st != "01") continue;
    // "2:when": the keep-alive timer, due in `when` clock ticks.
    size_t colon = timer.find(':');
    if (colon == std::string::npos || std::stoi(timer.substr(0, colon), nullptr, 16) != 2) return std::nullopt;
    long ticks = std::stol(timer.substr(colon + 1), nullptr, 16);
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
  }
  return std::nullopt;
}

// The keep-alives the tuning asks for (30 s of silence by default) are on
// the core's connection to the server, also when it is dialled through the
// fragment outbound; the core's own would leave 45 s.
TEST_F(ConfigCore, KeepAlivesAreOnTheConnectionToTheServer) {
  ASSERT_TRUE(testutil::eventually(testutil::corePortsFree, std::chrono::seconds(60))) << "another core holds the ports";
  using namespace nerio::doubles;
  auto sink = listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(sink.ok()) << sink.err.str();
  int i = 0;
  for (const char* settings : {"", R"({"fragmentPackets": "1-3"})"}) {
    SCOPED_TRACE(settings);
    auto server = VlessServer::start({.uuid = kUuid});
    ASSERT_TRUE(server.ok()) << server.err.str();
    Doc d{.name = "keep-alive", .node = server.val->node("Nerio-A"), .settings = settings};
    d.geoFiles = false;
    auto app = engineFor(d, "alive" + std::to_string(i++));
    {
      MutexLock run(app->runMu);
      ASSERT_FALSE(app->startXray(d.node));
    }
    Socket s = openStream(localPort(sink.val));
    ASSERT_NE(s, kNoSocket);
    std::optional<long> left;
    ASSERT_TRUE(testutil::eventually([&] { return (left = keepAliveLeftMs(server.val->port())).has_value(); }))
        << testutil::readAll("/proc/net/tcp");
    EXPECT_LE(*left, 30000);
    EXPECT_GT(*left, 20000);
    closeSocket(s);
    MutexLock run(app->runMu);
    app->stopXray();
  }
  closeSocket(sink.val);
}

// The check itself: a document that names a data file's entry while the
// core finds no data files is refused, so a passing check means something.
TEST_F(ConfigCore, TheCheckRefusesWhatTheCoreCannotLoad) {
  auto app = engineFor(kDocs[0], "judge");
  ASSERT_FALSE(writeDoc(*app, kDocs[0]));
  std::string config = platform::joinPath(app->dir(), "config.json");
  std::string empty = tmp.file("empty");
  ASSERT_FALSE(platform::mkdirAll(empty));
  std::string refusal = testutil::coreRefusal(config, empty);
  EXPECT_TRUE(nerio::base::contains(refusal, "failed to open file")) << refusal;
}

}  // namespace
