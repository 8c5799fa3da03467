// The core's configuration document "config.json", written afresh before
// every start of the core.
#include <string_view>
#include <vector>

#include "acct/remote.h"
#include "base/format.h"
#include "base/ip.h"
#include "base/settings.h"
#include "base/strings.h"
#include "engine/adapter.h"
#include "engine/core_document.h"
#include "engine/failover.h"
#include "engine/filename.h"
#include "engine/journal.h"
#include "engine/outbound.h"
#include "engine/tuning.h"
#include "platform/files.h"

namespace nerio::engine {

using base::Json;

namespace {

// The name part of an API host that may carry ":port" (test setups do).
std::string hostName(std::string_view h) {
  // A bracketed IPv6 address loses its brackets and port: in "[::1]:8443" the "]" is at index 4,
  // so substr(1, 3) gives "::1". Without a closing bracket the text comes back whole.
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    return std::string(end == std::string_view::npos ? h : h.substr(1, end - 1));
  }
  size_t colon = h.find(':');
  // Exactly one colon means name and port, so "localhost:8080" becomes "localhost". Two or more
  // mean a bare IPv6 address such as "::1", which must not be cut.
  bool oneColon = colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos;
  return std::string(oneColon ? h.substr(0, colon) : h);
}

// The matcher is the JSON key that receives the values, "domain" or "ip" here. Conditions inside
// one rule must all hold at once, so names and addresses go into separate rules.
Json rule(const char* outbound, const char* matcher, Json values) {
  Json r = Json::object();
  r["type"] = "field";
  r[matcher] = std::move(values);
  r["outboundTag"] = outbound;
  return r;
}

// The direct-routing lists: domains D, addresses I, private sites P.
struct DirectLists {
  // Used twice: for the direct routing rule and for the names that dnsSection sends to the direct
  // resolver. The private sites take part in routing only.
  std::vector<std::string> domains;
  std::vector<std::string> ips;
  std::vector<std::string> privateSites;
};

// The built-in domains apply only when the remote settings give neither zones nor services; either
// one alone replaces them. In the same way, a non-empty ruIps takes the place of "geoip:ru".
DirectLists directLists(const acct::Remote& r, bool geoFiles) {
  DirectLists l;
  if (r.ruZones.empty() && r.ruServices.empty()) {
    l.domains = acct::ruDirectDefaults();
  } else {
    l.domains = r.ruZones;
    l.domains.insert(l.domains.end(), r.ruServices.begin(), r.ruServices.end());
    l.domains.push_back("geosite:category-ru");
  }
  l.ips = {"geoip:private"};
  if (r.ruIps.empty()) l.ips.push_back("geoip:ru");
  else l.ips.insert(l.ips.end(), r.ruIps.begin(), r.ruIps.end());
  l.privateSites = {"geosite:private"};
  // Without the data files the core refuses to start on any matcher that
  // needs them, so such matchers go and the core still runs.
  if (!geoFiles) {
    // Plain matchers stay: from "domain:example.com" and "geosite:category-ru" only the second is
    // erased.
    std::erase_if(l.domains, [](const std::string& d) {
      return base::startsWith(d, "geosite:") || base::startsWith(d, "geoip:");
    });
    l.privateSites.clear();
    l.ips.clear();
  }
  return l;
}

// Holds references only, so everything it is built from must outlive the routingRules call.
// writeCoreDocument passes its own locals and the caller's document.
struct RuleInput {
  const chans::Node& node;
  const acct::Remote& remote;
  const DirectLists& lists;
  const std::vector<chans::Node>& nodes;
  bool tun;
};

// The core takes the first rule that matches, so the order here is the priority: DNS from the
// adapter, the service's and servers' own addresses, remote extras, the direct lists, and last the
// IPv6 block. Whatever matches nothing goes to the first outbound, "proxy".
Json routingRules(const RuleInput& in) {
  Json rules = Json::array();
  if (in.tun) {
    // Queries sent to the adapter's resolver address go to "dns-out", where the core's own DNS
    // section answers them. This rule comes first so that no later address rule can take them.
    Json dns = Json::object();
    dns["type"] = "field";
    dns["inboundTag"] = Json::array({"tun"});
    const AdapterDNS adapter = adapterDNS();
    dns["ip"] = Json::array({adapter.host});
    dns["port"] = std::to_string(adapter.port);
    dns["outboundTag"] = "dns-out";
    rules.push_back(std::move(dns));

    // In TUN mode the core's own traffic enters the adapter too: the service's
    // hosts and every server must leave directly, or they would loop.
    const auto& s = base::settings();
    // The "full:" prefix matches the exact name only, without its subdomains.
    Json service = Json::array({"full:" + s.siteHost});
    for (const auto& h : s.apiHosts) service.push_back("full:" + hostName(h));
    rules.push_back(rule("direct", "domain", std::move(service)));
    Json ips = Json::array(), names = Json::array();
    for (const auto& n : in.nodes) {
      // The connected server is skipped because it gets its own rule below, which is written in
      // both modes.
      if (n.Host.empty() || n.Host == in.node.Host) continue;
      if (base::isIPLiteral(n.Host)) ips.push_back(n.Host);
      else names.push_back("full:" + n.Host);
    }
    if (!ips.empty()) rules.push_back(rule("direct", "ip", std::move(ips)));
    if (!names.empty()) rules.push_back(rule("direct", "domain", std::move(names)));
  }
  const std::string& host = in.node.Host;
  if (!host.empty()) {
    if (base::isIPLiteral(host)) rules.push_back(rule("direct", "ip", Json::array({host})));
    else rules.push_back(rule("direct", "domain", Json::array({"full:" + host})));
  }
  const acct::Remote& r = in.remote;
  if (!r.directServices.empty()) rules.push_back(rule("direct", "domain", r.directServices));
  if (base::isIPLiteral(r.dnsDirect)) rules.push_back(rule("direct", "ip", Json::array({r.dnsDirect})));
  // Remote extra rules come after the service and server rules, which they therefore cannot
  // override, but before the direct lists, which they can.
  for (const auto& extra : r.extraRules) rules.push_back(extra);
  std::vector<std::string> domains = in.lists.privateSites;
  domains.insert(domains.end(), in.lists.domains.begin(), in.lists.domains.end());
  if (!domains.empty()) rules.push_back(rule("direct", "domain", std::move(domains)));
  if (!in.lists.ips.empty()) rules.push_back(rule("direct", "ip", in.lists.ips));
  // IPv6 is refused outright: the adapter carries IPv4 only, and IPv6 would
  // otherwise bypass the tunnel.
  rules.push_back(rule("block", "ip", Json::array({"::/0"})));
  return rules;
}

// Listens on loopback only, so other machines cannot reach it. The result has no tag; a caller
// whose rules match on the inbound must add one, as the failover probe does.
Json socksInbound(int port, Json settings) {
  Json in = Json::object();
  in["listen"] = "127.0.0.1";
  in["port"] = port;
  in["protocol"] = "socks";
  in["settings"] = std::move(settings);
  return in;
}

// The tag "tun" must stay equal to the inboundTag of the DNS rule in routingRules. Only the IPv4
// default route is sent to the adapter.
Json tunInbound() {
  Json settings = Json::object();
  settings["name"] = kAdapterName;
  settings["mtu"] = 1500;
  settings["gateway"] = Json::array({base::format("%s/%d", kAdapterAddress, kAdapterPrefix)});
  settings["dns"] = Json::array({adapterDNS().host});
  settings["autoSystemRoutingTable"] = Json::array({"0.0.0.0/0"});
  settings["autoSystemWfpBlockLeak"] = Json::array({"dns", "misconfigtun"});
  Json in = Json::object();
  in["tag"] = "tun";
  in["protocol"] = "tun";
  in["port"] = 0;
  in["settings"] = std::move(settings);
  // Packets from the adapter carry addresses, not names, so the domain rules depend on the name
  // sniffed from the traffic. With routeOnly that name serves routing alone and the connection
  // still goes to the original address.
  in["sniffing"] = Json{{"enabled", true}, {"destOverride", Json::array({"http", "tls", "quic"})}, {"routeOnly", true}};
  return in;
}

// Splits name resolution: listed domains go to the direct resolver, the rest to the other servers.
// skipFallback keeps unlisted names away from the direct resolver, and disableFallbackIfMatch
// keeps listed names from being retried elsewhere.
Json dnsSection(const acct::Remote& r, const DirectLists& lists) {
  Json servers = Json::array();
  if (!r.dnsDirect.empty() && !lists.domains.empty()) {
    Json direct = Json::object();
    direct["address"] = r.dnsDirect;
    direct["port"] = 53;
    direct["domains"] = lists.domains;
    direct["skipFallback"] = true;
    servers.push_back(std::move(direct));
  }
  for (const auto& s : r.dnsOther) servers.push_back(s);
  Json dns = Json::object();
  dns["servers"] = std::move(servers);
  // Asks for IPv4 addresses only, in line with the routing rule that blocks "::/0".
  dns["queryStrategy"] = "UseIPv4";
  dns["disableFallbackIfMatch"] = true;
  return dns;
}

Json policySection(const acct::Remote& r) {
  Json level = Json::object();
  level["bufferSize"] = r.bufferSizeKB;
  level["connIdle"] = r.connIdleSec;
  level["handshake"] = 4;
  level["uplinkOnly"] = 1;
  level["downlinkOnly"] = 1;
  Json policy = Json::object();
  // Level "0" is the one that applies to connections that name no user level.
  policy["levels"] = Json{{"0", std::move(level)}};
  policy["system"] = Json{{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}};
  return policy;
}

// The tags given here are the names that the rules' outboundTag refers to, so both sides must
// change together.
Json plainOutbound(const char* tag, const char* protocol) {
  Json o = Json::object();
  o["tag"] = tag;
  o["protocol"] = protocol;
  return o;
}

// Written even when fragmentPackets is empty: "tlshello" then fills the field, and the keep-alives
// below are left out.
Json fragmentOutbound(const acct::Remote& r) {
  Json fragment = Json::object();
  fragment["packets"] = r.fragmentPackets.empty() ? "tlshello" : r.fragmentPackets;
  fragment["length"] = r.fragmentLength;
  fragment["interval"] = r.fragmentInterval;
  Json o = plainOutbound("fragment", "freedom");
  o["settings"] = Json{{"domainStrategy", "AsIs"}, {"fragment", std::move(fragment)}};
  // In use, this outbound opens the connection to the server (the proxy
  // outbound dials through it), so the keep-alives are set here.
  if (Json keepAlive = keepAliveSockopt(r); !r.fragmentPackets.empty() && !keepAlive.empty())
    o["streamSettings"] = Json{{"sockopt", std::move(keepAlive)}};
  return o;
}

}  // namespace

// Both files must lie beside the executable. One alone counts as none, since directLists drops the
// geosite and geoip matchers together.
bool haveGeoFiles(const std::string& exe) {
  std::string folder = platform::dirName(exe);
  return platform::fileExists(filename::in(folder, filename::kGeoIP)) &&
         platform::fileExists(filename::in(folder, filename::kGeoSite));
}

// Works on copies, so settings dropped by the tuning check leave the caller's document as it was.
// Failure to write the file is returned to the caller.
base::Error writeCoreDocument(const CorePlace& place, const CoreDocument& doc) {
  acct::Remote remote = doc.remote;
  chans::Node node = doc.node;
  std::optional<chans::Node> partner = doc.partner;
  if (doc.tuning != Tuning::Unchecked) {
    std::vector<chans::Node> servers = {node};
    if (partner) servers.push_back(*partner);
    // The order matters: the node goes in at index 0 and the partner, if there is one, at index 1,
    // and they are read back by the same indexes. remote is moved from here and must not be read
    // until it is assigned again below.
    CheckedTuning checked = checkTuning(std::move(remote), std::move(servers), coreDataBeside(place.exe));
    for (const Dropped& d : checked.dropped) jlog("%s", droppedLine(d));
    remote = std::move(checked.remote);
    node = checked.servers[0];
    if (partner) partner = checked.servers[1];
  }
  const bool useTun = doc.tun;
  // Everything from here on uses the checked settings, so it has to stay below the tuning block.
  const OutboundBuilder outbound{remote};
  const DirectLists lists = directLists(remote, haveGeoFiles(place.exe));
  Json rules = routingRules(RuleInput{node, remote, lists, doc.nodes, useTun});

  Json inbounds = Json::array();
  inbounds.push_back(socksInbound(place.socksPort(), Json{{"udp", true}}));
  Json http = Json::object();
  http["listen"] = "127.0.0.1";
  http["port"] = place.httpPort();
  http["protocol"] = "http";
  inbounds.push_back(std::move(http));
  if (useTun) inbounds.push_back(tunInbound());

  Json outbounds = Json::array();
  // Must stay first, because the core sends traffic that no rule matched to the first outbound.
  // The list must also be complete before bindToUplink goes over it.
  outbounds.push_back(outbound.build("proxy", node));
  if (partner) outbounds.push_back(outbound.build(kReserveOutbound, *partner));
  outbounds.push_back(plainOutbound("direct", "freedom"));
  outbounds.push_back(plainOutbound("block", "blackhole"));
  outbounds.push_back(plainOutbound("dns-out", "dns"));
  outbounds.push_back(fragmentOutbound(remote));
  // The core's own connections must not enter the adapter (they would loop).
  if (useTun) bindToUplink(outbounds, doc.uplink);

  Json routing = Json::object();
  // Names are not resolved for routing, so an "ip" rule does not match a connection known only by
  // its name.
  routing["domainStrategy"] = "AsIs";

  Json out = Json::object();
  out["dns"] = dnsSection(remote, lists);
  if (useTun) {
    // The resolver for the servers' own names goes in front of the entries dnsSection made, so
    // out["dns"] must already be set. A null result adds nothing.
    Json names = serverNameResolver(remote.dnsDirect, serverNameMatchers(node, partner ? &*partner : nullptr, doc.nodes));
    if (!names.is_null()) out["dns"]["servers"].insert(out["dns"]["servers"].begin(), std::move(names));
  }
  out["log"] = Json{{"loglevel", "warning"},
                    {"access", "none"},
                    {"error", filename::coreLogPath(place.dir, place.portOff)}};
  out["policy"] = policySection(remote);
  // Empty but needed: without this object the core keeps no counters, whatever the policy flags
  // say.
  out["stats"] = Json::object();
  out["metrics"] = Json{{"tag", "metrics"}, {"listen", base::format("127.0.0.1:%d", place.metricsPort())}};

  if (partner) {
    Json observatory = Json::object();
    // Selectors match by prefix, so an outbound whose tag merely begins with "proxy" would be
    // probed and balanced too.
    observatory["subjectSelector"] = Json::array({"proxy"});
    observatory["probeUrl"] = remote.failoverUrl;
    observatory["probeInterval"] = base::format("%ds", remote.failoverProbeSec);
    observatory["enableConcurrency"] = true;
    out["observatory"] = std::move(observatory);

    // The balancer has the main server as its candidate and turns to the reserve when the
    // observatory finds that server dead.
    Json balancer = Json::object();
    balancer["tag"] = kFailoverBalancer;
    balancer["selector"] = Json::array({"proxy"});
    balancer["fallbackTag"] = kReserveOutbound;
    balancer["strategy"] = Json{{"type", "random"}};
    routing["balancers"] = Json::array({std::move(balancer)});

    // Probes through this inbound must judge the connected server itself,
    // never the balancer's choice.
    Json probeRule = Json::object();
    probeRule["type"] = "field";
    probeRule["inboundTag"] = Json::array({kMainProbeInbound});
    probeRule["outboundTag"] = "proxy";
    // The existing rules are rewritten before the probe rule is put in front, so the probe rule
    // keeps its fixed outbound and is matched first.
    Json rewritten = failoverRules(rules);
    rules = Json::array({std::move(probeRule)});
    for (auto& r : rewritten) rules.push_back(std::move(r));

    Json probe = socksInbound(place.mainProbePort(), Json{{"auth", "noauth"}, {"udp", false}});
    probe["tag"] = kMainProbeInbound;
    inbounds.push_back(std::move(probe));
  }
  // Moved in only now, because the failover block above still replaces the rules and adds an
  // inbound.
  routing["rules"] = std::move(rules);
  out["inbounds"] = std::move(inbounds);
  out["outbounds"] = std::move(outbounds);
  out["routing"] = std::move(routing);

  return platform::writeFile(filename::coreConfigPath(place.dir), base::dumpJson(out, 2));
}

}  // namespace nerio::engine
