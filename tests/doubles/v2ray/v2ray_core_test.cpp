// The real core: Debian's v2ray run through the "xray" shim with a client
// document of the engine's shape, against a real v2ray VLESS server over
// WebSocket on 127.0.0.2, plain and with TLS.
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/strings.h"
#include "doubles/core/loopback.h"
#include "doubles/core/page_server.h"
#include "doubles/v2ray/vless_server.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace nerio::doubles {
namespace {

using namespace std::chrono_literals;

// The server accepts this id, and a Client carries it unless a test replaces it.
constexpr const char* kUuid = "5c6e2a4c-37a9-4b0e-9a55-0e1f7d3b9c21";
// Given to the server only; clientDoc reads it back from there, so the two ends cannot disagree.
constexpr const char* kWsPath = "/nerio-ws";

// The system-proxy document the engine writes for a "ws" server when the
// core has no geoip.dat and geosite.dat beside it (so no "geoip:" or
// "geosite:" matcher), with the default tuning. @NAME@ marks the values a
// test fills in.
constexpr const char* kClientDoc = R"({
  "dns": {
    "disableFallbackIfMatch": true,
    "queryStrategy": "UseIPv4",
    "servers": [
      {
        "address": "77.88.8.8",
        "domains": [
          "domain:ru",
          "domain:su",
          "domain:xn--p1ai"
        ],
        "port": 53,
        "skipFallback": true
      },
      "https://1.1.1.1/dns-query",
      "https://dns.google/dns-query"
    ]
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "port": @SOCKS@,
      "protocol": "socks",
      "settings": {
        "udp": true
      }
    },
    {
      "listen": "127.0.0.1",
      "port": @HTTP@,
      "protocol": "http"
    }
  ],
  "log": {
    "access": "none",
    "error": "@LOG@",
    "loglevel": "warning"
  },
  "metrics": {
    "listen": "127.0.0.1:@METRICS@",
    "tag": "metrics"
  },
  "outbounds": [
    {
      "protocol": "vless",
      "settings": {
        "vnext": [
          {
            "address": "@SERVER@",
            "port": @PORT@,
            "users": [
              {
                "encryption": "none",
                "id": "@UUID@"
              }
            ]
          }
        ]
      },
      "streamSettings": {
        "network": "ws",
        @SECURITY@
        "sockopt": {
          "tcpKeepAliveIdle": 30,
          "tcpKeepAliveInterval": 15
        },
        "wsSettings": {
          "headers": {
            "Host": "@SNI@"
          },
          "path": "@PATH@"
        }
      },
      "tag": "proxy"
    },
    {
      "protocol": "freedom",
      "tag": "direct"
    },
    {
      "protocol": "blackhole",
      "tag": "block"
    },
    {
      "protocol": "dns",
      "tag": "dns-out"
    },
    {
      "protocol": "freedom",
      "settings": {
        "domainStrategy": "AsIs",
        "fragment": {
          "interval": "10-20",
          "length": "100-200",
          "packets": "tlshello"
        }
      },
      "tag": "fragment"
    }
  ],
  "policy": {
    "levels": {
      "0": {
        "bufferSize": 32,
        "connIdle": 1800,
        "downlinkOnly": 1,
        "handshake": 4,
        "uplinkOnly": 1
      }
    },
    "system": {
      "statsOutboundDownlink": true,
      "statsOutboundUplink": true
    }
  },
  "routing": {
    "domainStrategy": "AsIs",
    "rules": [
      {
        "ip": [
          "@SERVER@"
        ],
        "outboundTag": "direct",
        "type": "field"
      },
      {
        "ip": [
          "77.88.8.8"
        ],
        "outboundTag": "direct",
        "type": "field"
      },
      {
        "domain": [
          "domain:ru",
          "domain:su",
          "domain:xn--p1ai"
        ],
        "outboundTag": "direct",
        "type": "field"
      },
      @EXTRA_RULE@
      {
        "ip": [
          "::/0"
        ],
        "outboundTag": "block",
        "type": "field"
      }
    ]
  },
  "stats": {}
})";

// None leaves TLS out of the document, TestCa verifies the server against its CA file, and
// Insecure accepts whatever certificate it shows.
enum class Tls { None, TestCa, Insecure };

// Members are initialised in the order they are declared, so `ports` has to stay first: the three
// numbers below are taken from it.
struct Client {
  std::vector<int> ports = freePorts(3);
  int socks = ports[0], http = ports[1], metrics = ports[2];
  Tls tls = Tls::None;
  std::string uuid = kUuid;
  std::string extraRule;
};

// Fills the marks in kClientDoc for one client and one server. The core0.log path goes under
// `dir`, so each test reads only its own log.
std::string clientDoc(const Client& c, const VlessServer& server, const std::string& dir) {
  // Both stay empty without TLS: the security line vanishes from the document and the Host header
  // is an empty string.
  std::string security, sni;
  if (c.tls != Tls::None) {
    sni = kTestServerName;
    std::string trust = c.tls == Tls::Insecure
                            ? R"("allowInsecure": true)"
                            : R"("certificates": [{"certificateFile": ")" + server.caFile() + R"(", "usage": "verify"}])";
    // The text ends with a comma because its mark stands before "sockopt" without one. With
    // allowInsecure it reads "security": "tls", "tlsSettings": {"allowInsecure": true,
    // "fingerprint": "random", "serverName": the test name}, and then the comma.
    security = R"("security": "tls", "tlsSettings": {)" + trust +
               R"(, "fingerprint": "random", "serverName": ")" + sni + R"("},)";
  }
  std::string doc = kClientDoc;
  const std::pair<const char*, std::string> fills[] = {
      {"@SOCKS@", std::to_string(c.socks)},     {"@HTTP@", std::to_string(c.http)},
      {"@METRICS@", std::to_string(c.metrics)}, {"@LOG@", dir + "/core0.log"},
      {"@SERVER@", server.host()},              {"@PORT@", std::to_string(server.port())},
      {"@UUID@", c.uuid},                       {"@PATH@", server.wsPath()},
      {"@SNI@", sni},                           {"@SECURITY@", security},
      {"@EXTRA_RULE@", c.extraRule},
  };
  // Every occurrence has to be replaced: @SERVER@ stands both in the outbound and in the rule that
  // sends the server's own address direct.
  for (const auto& [mark, value] : fills) doc = base::replaceAll(doc, mark, value);
  return doc;
}

// Starts the shim the way the engine starts its core: "run -c FILE", the
// data folder as working folder, output to "core0.out", and
// XRAY_LOCATION_ASSET naming `assets`.
std::shared_ptr<platform::Process> startCore(const testutil::TempDir& dir, const std::string& doc,
                                             const std::string& assets) {
  testutil::writeAll(dir.file("config.json"), doc);
  platform::ProcessSpec procSpec;
  procSpec.exe = xrayShimPath();
  procSpec.args = {"run", "-c", dir.file("config.json")};
  procSpec.workDir = dir.path();
  procSpec.outputFile = dir.file("core0.out");
  procSpec.extraEnv = {{"XRAY_LOCATION_ASSET", assets}};
  auto p = platform::startProcess(procSpec);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is recorded
  // here and the caller goes on with p.val.
  EXPECT_TRUE(p.ok()) << p.err.str();
  return p.val;
}

// Ends the core however the test ends, even on a failed ASSERT. The tests declare it after their
// TempDir, so it is destroyed first and the process is gone before its folder. It allows for a
// null process and for one that has already exited.
struct Stopper {
  std::shared_ptr<platform::Process> p;
  ~Stopper() {
    if (p) {
      p->kill();
      p->waitFor(5s);
    }
  }
};

base::Result<base::HttpResponse> fetch(const std::string& url, const std::string& proxy,
                                        std::chrono::milliseconds timeout = 8000ms) {
  base::HttpRequest req;
  req.url = url;
  req.proxy = proxy;
  req.timeout = timeout;
  return base::httpDo(req);
}

// One way for a client to meet the server; with rightUser false it presents an id that the server
// does not know.
struct CarryCase {
  const char* name;
  Tls tls;
  bool rightUser;
};

TEST(V2rayCoreTest, CarriesPagesThroughAVlessWsServer) {
  auto page = PageServer::start("127.0.0.1");
  ASSERT_TRUE(page.ok()) << page.err.str();
  const CarryCase cases[] = {
      {"plain ws", Tls::None, true},
      {"TLS trusting the test CA", Tls::TestCa, true},
      {"TLS with allowInsecure", Tls::Insecure, true},
      {"unknown user id", Tls::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = VlessServer::start({"127.0.0.2", 0, kUuid, kWsPath, c.tls != Tls::None});
    ASSERT_TRUE(server.ok()) << server.err.str();
    testutil::TempDir dir;
    Client client;
    client.tls = c.tls;
    // A well-formed id, so the core accepts its document and starts, and it is the server that has
    // to turn the user away.
    if (!c.rightUser) client.uuid = "00000000-0000-4000-8000-000000000000";
    Stopper core{startCore(dir, clientDoc(client, *server.val, dir.path()), dir.path())};
    ASSERT_TRUE(waitForPort("127.0.0.1", client.socks, 10s)) << testutil::readAll(dir.file("core0.out"));
    ASSERT_TRUE(waitForPort("127.0.0.1", client.http, 5s));

    // The unknown user gets a shorter timeout, since a request that is never carried may use up
    // all of it.
    auto bySocks = fetch(page.val->url("/page"), "socks5h://127.0.0.1:" + std::to_string(client.socks),
                         c.rightUser ? 8000ms : 2000ms);
    // The second way in uses the HTTP inbound and a host name. With "AsIs" routing the name is
    // passed on unresolved, which is why the server logs "localhost" below and not an address.
    auto byName = fetch("http://localhost:" + std::to_string(page.val->port()) + "/page",
                        "http://127.0.0.1:" + std::to_string(client.http), c.rightUser ? 8000ms : 2000ms);
    std::string access = server.val->accessLog();
    std::string dest = "accepted tcp:127.0.0.1:" + std::to_string(page.val->port());
    if (!c.rightUser) {
      // A successful call alone proves nothing here; only the page's own body would show that the
      // request was carried.
      EXPECT_FALSE(bySocks.ok() && bySocks.val.body == kPageBody);
      EXPECT_FALSE(base::contains(access, dest)) << access;
      continue;
    }
    ASSERT_TRUE(bySocks.ok()) << bySocks.err.str() << "\n" << testutil::readAll(dir.file("core0.log"));
    EXPECT_EQ(bySocks.val.body, kPageBody);
    ASSERT_TRUE(byName.ok()) << byName.err.str();
    EXPECT_EQ(byName.val.code, 200);
    EXPECT_EQ(byName.val.body, kPageBody);
    // The server itself reached the page, once per way in.
    EXPECT_TRUE(base::contains(access, dest)) << access;
    // The page is on this machine, so its body alone would not show which way it came. The
    // server's log does, with one line for the address and one for the name.
    EXPECT_TRUE(base::contains(access, "accepted tcp:localhost:" + std::to_string(page.val->port()))) << access;
  }
}

TEST(V2rayCoreTest, NothingIsCarriedOnceTheServerStops) {
  auto page = PageServer::start("127.0.0.1");
  ASSERT_TRUE(page.ok());
  auto server = VlessServer::start({"127.0.0.2", 0, kUuid, kWsPath, false});
  ASSERT_TRUE(server.ok()) << server.err.str();
  testutil::TempDir dir;
  Client client;
  Stopper core{startCore(dir, clientDoc(client, *server.val, dir.path()), dir.path())};
  ASSERT_TRUE(waitForPort("127.0.0.1", client.socks, 10s));
  std::string proxy = "socks5h://127.0.0.1:" + std::to_string(client.socks);
  // Shows that the path works first, so the failure after the stop can be put down to the stop.
  ASSERT_TRUE(fetch(page.val->url("/page"), proxy).ok());

  server.val->stop();
  auto r = fetch(page.val->url("/page"), proxy, 3000ms);
  EXPECT_FALSE(r.ok() && r.val.body == kPageBody);
  // The core has to outlive its server: a dead core would fail the fetch as well, but for another
  // reason.
  EXPECT_FALSE(core.p->exited());
}

// What the engine looks for in a failed core's output, said by the real
// core.
TEST(V2rayCoreTest, FailedStartsSayWhatTheEngineLooksFor) {
  // Neither case gets as far as connecting; the server is there to give the document a real
  // address and port.
  auto server = VlessServer::start({"127.0.0.2", 0, kUuid, kWsPath, false});
  ASSERT_TRUE(server.ok()) << server.err.str();
  {
    SCOPED_TRACE("no geoip.dat beside the core");
    testutil::TempDir dir;
    Client client;
    // The mark stands between two rules, so the rule brings its own trailing comma.
    client.extraRule = R"({"ip": ["geoip:private"], "outboundTag": "direct", "type": "field"},)";
    // The asset folder is the test's temporary folder, which holds no geoip.dat, so the "geoip:"
    // matcher cannot be loaded.
    Stopper core{startCore(dir, clientDoc(client, *server.val, dir.path()), dir.path())};
    // The core must end by itself within the time given; the next line then checks that it ended
    // with a failure.
    ASSERT_TRUE(core.p->waitFor(10s));
    EXPECT_FALSE(core.p->wait().ok());
    EXPECT_TRUE(base::contains(testutil::readAll(dir.file("core0.out")), "geoip.dat"));
  }
  {
    SCOPED_TRACE("HTTP port taken");
    testutil::TempDir dir;
    Client client;
    // Holds the port that the document gives to the HTTP inbound, and has to do so before the core
    // starts.
    auto taken = listenTcp("127.0.0.1", client.http);
    ASSERT_TRUE(taken.ok());
    Stopper core{startCore(dir, clientDoc(client, *server.val, dir.path()), dir.path())};
    ASSERT_TRUE(core.p->waitFor(10s));
    // Closed only after the core has exited, as freeing the port sooner could let the core start
    // after all.
    close(taken.val);
    EXPECT_FALSE(core.p->wait().ok());
    EXPECT_TRUE(base::contains(testutil::readAll(dir.file("core0.out")), "address already in use"))
        << testutil::readAll(dir.file("core0.out"));
  }
}

TEST(V2rayCoreTest, ShimTakesOnlyTheCoreCommandLine) {
  testutil::TempDir dir;
  // The config file is never written, so the usage text shows that the shim refuses the arguments
  // themselves and not a file it could not read.
  platform::ProcessSpec procSpec{xrayShimPath(), {"-config", dir.file("config.json")}, dir.path(), dir.file("out"), {}};
  auto p = platform::startProcess(procSpec);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.val->waitFor(5s));
  // Status 2 together with the usage line tells a wrong command line from a core that started and
  // then failed.
  EXPECT_EQ(p.val->wait().str(), "exit status 2");
  EXPECT_TRUE(base::contains(testutil::readAll(dir.file("out")), "usage: xray run -c FILE"));
}

}  // namespace
}  // namespace nerio::doubles
