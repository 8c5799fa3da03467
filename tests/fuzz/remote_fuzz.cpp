// ParseRemote on arbitrary bytes: it never crashes, every number lies in its
// range, every extra rule has the shape the core expects (also one read
// straight from its text form), and the outbound built over the result
// serialises.
#include <cstdint>
#include <string>
#include <string_view>

#include "acct/remote.h"
#include "base/json.h"
#include "check.h"
#include "engine/failover.h"
#include "engine/outbound.h"

using nerio::acct::Remote;
using nerio::base::Json;
using nerio::fuzz::check;

namespace {

bool within(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }
bool liftedWithin(int64_t v, int64_t hi) { return v == 0 || within(v, 5, hi); }

// A routing rule in the shape the core expects.
void checkRule(const Json& rule) {
  check(rule.is_object() && rule.value("type", "") == "field");
  const std::string tag = rule.value("outboundTag", "");
  check(tag == "direct" || tag == "proxy" || tag == "block");
  for (auto it = rule.begin(); it != rule.end(); ++it) {
    const std::string& k = it.key();
    check(k == "type" || k == "outboundTag" || k == "ip" || k == "domain" || k == "port" || k == "network");
    if (k == "ip" || k == "domain") check(it->is_array());
  }
}

void checkRanges(const Remote& r) {
  check(liftedWithin(r.h2KeepAliveSec, 600));
  check(liftedWithin(r.tcpKeepAliveIdleSec, 600));
  check(liftedWithin(r.tcpKeepAliveIntervalSec, 300));
  check(within(r.bufferSizeKB, 4, 512));
  check(within(r.connIdleSec, 30, 3600));
  for (int64_t p : r.altPorts) check(within(p, 1, 65535));
  check(!r.dnsOther.empty());
  for (const auto& s : r.dnsOther) check(!s.empty());
  check(within(r.watchdogTickSec, 3, 120));
  check(within(r.restartCoreOnStrike, 0, 10));
  check(within(r.strikesToSwitch, 1, 10));
  check(within(r.waitUpKB, 1, 1024));
  check(within(r.waitEverySec, 5, 3600));
  check(within(r.slowSwitchMaxKBs, 1, 1048576));
  check(within(r.slowSwitchWaitSec, 1, 3600));
  check(within(r.slowSwitchRatio, 2, 100));
  check(within(r.slowSwitchEverySec, 60, 86400));
  check(within(r.measureTimeoutMs, 200, 10000));
  check(within(r.reserveReturnEverySec, 30, 86400));
  check(within(r.reserveReturnBadSec, 0, 86400));
  check(within(r.failoverShare, 0, 100));
  check(within(r.failoverProbeSec, 5, 300));
  check(r.failoverUrl.rfind("https://", 0) == 0);
  check(within(r.lastGoodHours, 0, 720));
  check(!r.fragmentLength.empty() && !r.fragmentInterval.empty());
  check(r.xmux.size() <= 5);
  for (const auto& lst : {&r.ruZones, &r.ruServices, &r.directServices, &r.ruIps})
    for (const auto& s : *lst) check(!s.empty());
  for (const auto& rule : r.extraRules) checkRule(rule);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Remote r = nerio::acct::ParseRemote(text);
  checkRanges(r);
  // Pure: the same bytes give the same record.
  check(nerio::acct::ParseRemote(text) == r);

  nerio::chans::Node n;
  n.Host = "192.0.2.1";
  n.Net = size % 2 ? "xhttp" : "ws";
  n.Security = "tls";
  Json doc = Json::array({nerio::engine::OutboundBuilder{r}.build("proxy", n)});
  for (const auto& rule : r.extraRules) doc.push_back(rule);
  std::string out = nerio::base::dumpJson(nerio::engine::failoverRules(doc), 2);
  check(out.find('<') == std::string::npos && out.find('&') == std::string::npos);

  // The same bytes as one rule's text form.
  if (auto rule = nerio::acct::extraRule(text)) checkRule(*rule);
  return 0;
}
