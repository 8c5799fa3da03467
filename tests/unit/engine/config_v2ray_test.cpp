// The real v2ray core judges the system-proxy documents that use only what
// it has (VLESS over "ws", with or without TLS): "v2ray -test" must accept
// them. Keys it does not know are ignored by it; anything structural it
// refuses fails the test.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/settings.h"
#include "engine/app.h"
#include "platform/files.h"
#include "platform/process.h"
#include "testutil/testutil.h"

using nerio::base::MutexLock;
using nerio::chans::Node;
using nerio::engine::App;

namespace {

const char* kV2ray = "/usr/bin/v2ray";

// ---- The core's data files, written as the protobuf lists it reads ----

std::string varint(uint64_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out += static_cast<char>(v ? (b | 0x80) : b);
  } while (v);
  return out;
}
std::string bytesField(int field, const std::string& data) {
  return varint(static_cast<uint64_t>(field) << 3 | 2) + varint(data.size()) + data;
}
std::string intField(int field, uint64_t v) { return varint(static_cast<uint64_t>(field) << 3) + varint(v); }

// GeoSiteList{entry: GeoSite{country_code, domain: Domain{type, value}}};
// type 2 is a domain and its subdomains.
std::string geosite(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string list;
  for (const auto& [code, domain] : entries)
    list += bytesField(1, bytesField(1, code) + bytesField(2, intField(1, 2) + bytesField(2, domain)));
  return list;
}
// GeoIPList{entry: GeoIP{country_code, cidr: CIDR{ip, prefix}}}.
std::string geoip(const std::vector<std::pair<std::string, std::string>>& entries, int prefix) {
  std::string list;
  for (const auto& [code, ip] : entries)
    list += bytesField(1, bytesField(1, code) + bytesField(2, bytesField(1, ip) + intField(2, prefix)));
  return list;
}

Node wsServer(const std::string& tag, const std::string& host, bool tls) {
  Node n;
  n.Tag = tag;
  n.Host = host;
  n.Port = 443;
  n.UUID = "0f5c7a52-3e1d-4b8a-9c6e-2d4f8a1b3c5e";
  n.Net = "ws";
  n.Path = "/ws";
  n.SNI = "edge.example";
  if (tls) {
    n.Security = "tls";
    n.ALPN = "h2,http/1.1";
  }
  return n;
}

class V2rayJudge : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  std::string coreDir = tmp.file("core");

  void SetUp() override {
    if (!nerio::platform::fileExists(kV2ray)) GTEST_SKIP() << kV2ray << " is not installed (Debian package v2ray)";
    nerio::base::setSettings(nerio::base::defaultSettings());
    std::filesystem::create_directories(coreDir);
  }
  void writeGeoFiles() {
    testutil::writeAll(coreDir + "/geosite.dat",
                       geosite({{"PRIVATE", "localhost"}, {"CATEGORY-RU", "yandex.ru"}, {"RU", "ya.ru"}}));
    testutil::writeAll(coreDir + "/geoip.dat", geoip({{"PRIVATE", std::string("\x0a\x00\x00\x00", 4)},
                                                      {"RU", std::string("\x05\xff\xff\x00", 4)}},
                                                     24));
  }

  // Writes the document with `settings` for `node` and runs "v2ray -test" on
  // it. Returns "" when v2ray accepts it, else its output.
  std::string judge(const std::string& settings, const Node& node, std::vector<Node> nodes, int portOff = 0,
                    std::string* failover = nullptr, bool tun = false) {
    std::string dir = tmp.file("data" + std::to_string(++runs));
    std::filesystem::create_directories(dir);
    App app(dir, coreDir + "/xray", false, portOff);
    {
      MutexLock l(app.mu);
      app.state.Settings = settings;
      app.state.Nodes = std::move(nodes);
      app.state.InstallID = "win-0123456789abcdef";
      app.useTun = tun;
      nerio::base::Error err = app.writeConfig(node);
      EXPECT_FALSE(err) << err.str();
      if (failover) *failover = app.failoverName;
    }
    nerio::platform::ProcessSpec procSpec;
    procSpec.exe = kV2ray;
    procSpec.args = {"-test", "-config", dir + "/config.json"};
    procSpec.workDir = dir;
    procSpec.outputFile = dir + "/v2ray.out";
    procSpec.extraEnv = {{"V2RAY_LOCATION_ASSET", assetDir.empty() ? coreDir : assetDir}};
    auto p = nerio::platform::startProcess(procSpec);
    if (p.err) return "start: " + p.err.str();
    nerio::base::Error exit = p.val->wait();
    std::string out = testutil::readAll(procSpec.outputFile);
    if (!exit && out.find("Configuration OK") != std::string::npos) return "";
    return exit.str() + "\n" + out + "\n" + testutil::readAll(dir + "/config.json");
  }

  int runs = 0;
  std::string assetDir;  // where v2ray looks for its data files; the core's folder when empty
};

TEST_F(V2rayJudge, SystemProxyDocumentsPass) {
  writeGeoFiles();
  const Node plain = wsServer("Nerio-A", "192.0.2.10", false);
  const Node tls = wsServer("Nerio-B", "edge.example", true);
  const std::vector<Node> nodes = {plain, tls, wsServer("Nerio-C", "2001:db8::7", true)};
  const char* settings[] = {
      "",
      R"({"ruZones": ["domain:ru"], "ruServices": ["domain:vk.com", "geosite:category-ru"],
          "ruIps": ["5.255.255.0/24"], "directServices": ["full:bank.example", "domain:gosuslugi.ru"]})",
      R"({"extraRules": ["block; network=udp; port=443", "direct; ip=10.0.0.0/8,192.168.0.0/16; port=1000-2000",
                         "proxy; domain=full:a.example,domain:b.example", "direct; domain=geosite:private"]})",
      R"({"dnsDirect": "dns.example", "dnsOther": ["https://doh.example/dns-query", "8.8.8.8"]})",
      R"({"dnsDirect": "", "bufferSizeKB": 512, "connIdleSec": 30})",
      R"({"fragmentPackets": "tlshello", "fragmentLength": "10-20", "tcpKeepAliveIdleSec": 0,
          "tcpKeepAliveIntervalSec": 0})",
  };
  for (const char* s : settings)
    for (const Node* n : {&plain, &tls}) EXPECT_EQ(judge(s, *n, nodes), "") << s << " / " << n->Tag;
  EXPECT_EQ(judge("", tls, nodes, 30), "");
}

TEST_F(V2rayJudge, DocumentsWithoutDataFilesPass) {
  // No data files beside the core: the document must not name any matcher
  // that needs them, or v2ray refuses it.
  const Node tls = wsServer("Nerio-B", "edge.example", true);
  EXPECT_EQ(judge("", tls, {tls}), "");
  EXPECT_EQ(judge(R"({"ruZones": ["geosite:x", "domain:ru"], "ruIps": ["1.2.3.0/24"]})", tls, {tls}), "");
}

TEST_F(V2rayJudge, FailoverDocumentWithWsServersPasses) {
  writeGeoFiles();
  const Node a = wsServer("Nerio-A", "192.0.2.10", false);
  const Node b = wsServer("Nerio-B", "edge.example", true);
  std::string partner;
  EXPECT_EQ(judge(R"({"failoverShare": 100, "extraRules": ["proxy; domain=full:a.example"]})", a, {a, b}, 0, &partner),
            "");
  EXPECT_EQ(partner, "Nerio-B");
}

TEST_F(V2rayJudge, JudgeRefusesWhatV2rayCannotLoad) {
  // The document names data-file matchers (the files lie beside the core),
  // but v2ray is pointed at an empty folder: a judge that passed this would
  // prove nothing.
  writeGeoFiles();
  assetDir = tmp.file("empty");
  std::filesystem::create_directories(assetDir);
  const Node tls = wsServer("Nerio-B", "edge.example", true);
  EXPECT_NE(judge("", tls, {tls}), "");
}

}  // namespace
