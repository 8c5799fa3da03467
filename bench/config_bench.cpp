// The core's configuration: one whole document for a large account (1,000
// servers, 100 extra rules, TUN mode, failover group), goal at most 2 ms per
// document; reading a full settings object, goal at most 50 µs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "acct/remote.h"
#include "base/json.h"
#include "engine/core_document.h"

using nerio::base::Json;
using nerio::chans::Node;

namespace {

// Two benchmarks share the builders below: one times writing the core's document for 1,000
// servers, the other times turning settings text into a settings object. The settings are built as
// JSON and dumped to text, because ParseRemote takes a string. All inputs are prepared before the
// timed loops, so building them does not count. The number of extra rules is the only part of the
// settings that differs between the two.
Json fullSettings(int extraRules) {
  Json s = Json::parse(R"({
    "xPadding": "100-1000", "h2KeepAliveSec": 20,
    "xmux": {"maxConcurrency": "16-32", "cMaxReuseTimes": 0, "hMaxRequestTimes": "600-900",
             "hMaxReusableSecs": 1800, "maxConnections": 0},
    "tcpKeepAliveIdleSec": 30, "tcpKeepAliveIntervalSec": 15, "bufferSizeKB": 32, "connIdleSec": 1800,
    "altPorts": [8443, 2053, 2083, 2087, 2096],
    "dnsOther": ["https://1.1.1.1/dns-query", "https://dns.google/dns-query"], "dnsDirect": "77.88.8.8",
    "watchdogTickSec": 10, "restartCoreOnStrike": 1, "strikesToSwitch": 2, "waitProbe": true, "waitUpKB": 3,
    "waitEverySec": 60, "slowSwitch": true, "slowSwitchMaxKBs": 1024, "slowSwitchWaitSec": 120,
    "slowSwitchRatio": 3, "slowSwitchEverySec": 1800, "speedOrder": true, "measureOrder": true,
    "measureTimeoutMs": 1500, "nameWatch": true, "reserveReturn": true, "reserveReturnEverySec": 300,
    "reserveReturnBadSec": 600, "failoverShare": 100, "failoverProbeSec": 15,
    "failoverUrl": "https://www.google.com/generate_204", "lastGoodHours": 72, "restartCoreOnNetworkChange": true,
    "fragmentPackets": "tlshello", "fragmentLength": "100-200", "fragmentInterval": "10-20",
    "ruZones": ["domain:ru", "domain:su", "domain:xn--p1ai"],
    "ruServices": ["domain:vk.com", "domain:userapi.com", "domain:mycdn.me"],
    "directServices": ["full:bank.example", "domain:gosuslugi.ru"],
    "ruIps": ["5.255.255.0/24", "77.88.0.0/18"],
    "reserveNodes": ["RU-WL"], "windowsTun": true, "windowsBigProbeSec": 20})");
  Json rules = Json::array();
  for (int i = 0; i < extraRules; ++i)
    rules.push_back(i % 2 ? "direct; ip=10." + std::to_string(i) + ".0.0/16, 192.168." + std::to_string(i) +
                                ".0/24; port=1000-2000"
                          : "proxy; domain=full:s" + std::to_string(i) + ".example,domain:d" + std::to_string(i) +
                                ".example; network=tcp");
  s["extraRules"] = std::move(rules);
  return s;
}

// Only the tag, the host and Net depend on i. Odd hosts split i over two octets to stay valid past
// 255: 999 gives 198.51.3.231. Two servers in three use xhttp, and since 2 and 3 share no factor,
// both host forms occur with both values of Net.
Node server(int i) {
  Node n;
  n.Tag = "Nerio-S-" + std::to_string(i);
  // Half the servers by address, half by name, as mixed lists come.
  n.Host = i % 2 ? "198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256)
                 : "s" + std::to_string(i) + ".nerio.example";
  n.Port = 443;
  n.UUID = "0f5c7a52-3e1d-4b8a-9c6e-2d4f8a1b3c5e";
  n.Net = i % 3 ? "xhttp" : "raw";
  n.Path = "/stream";
  n.SNI = "www.cover.example";
  n.Security = "reality";
  n.PBK = "Qm9udXNQbGFjZWhvbGRlcktleU9uZUZvck5lcmlvMDE";
  n.SID = "0a1b2c3d4e5f6071";
  n.Mode = "packet-up";
  return n;
}

void BM_WriteConfig(benchmark::State& st) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nerio-bench-XXXXXX").string();
  // mkdtemp fills in the X's in place, so it needs the string's own writable buffer.
  std::string dir = mkdtemp(tmpl.data());
  // A document of the heaviest kind: whole-computer mode (every server
  // left direct), a failover partner, the service's full tuning checked.
  nerio::engine::CoreDocument doc;
  for (int i = 0; i < 1000; ++i) doc.nodes.push_back(server(i));
  doc.node = doc.nodes[1];
  doc.partner = doc.nodes[2];
  doc.remote = nerio::acct::ParseRemote(fullSettings(100).dump());
  doc.tun = true;
  doc.uplink = "eth0";
  const nerio::engine::CorePlace place{dir, dir + "/xray", 0};
  // Each pass uses the same folder, so it is removed only after the loop.
  for (auto _ : st) benchmark::DoNotOptimize(nerio::engine::writeCoreDocument(place, doc));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteConfig)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ParseRemote(benchmark::State& st) {
  std::string text = fullSettings(3).dump();
  for (auto _ : st) benchmark::DoNotOptimize(nerio::acct::ParseRemote(text));
}
BENCHMARK(BM_ParseRemote)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
