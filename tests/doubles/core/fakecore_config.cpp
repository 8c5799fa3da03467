// The document the stand-in core understands, and its simplified routing.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "base/ip.h"
#include "base/json.h"
#include "base/strings.h"
#include "doubles/core/fakecore_internal.h"
#include "doubles/core/loopback.h"

namespace nerio::fakecore {

namespace {

using base::Json;

// A port given as a number or as a decimal text; 0 when neither.
int portOf(const Json& v) {
  long long n = 0;
  if (v.is_number_integer()) n = v.get<long long>();
  else if (v.is_string() && !base::parseInt64(v.get<std::string>(), n)) n = 0;
  // The range is checked on the wide integer before narrowing, so 70000 becomes 0 instead of
  // wrapping to a port that looks valid.
  return n > 0 && n <= 65535 ? static_cast<int>(n) : 0;
}

// The texts of a list (or a single text); non-texts are skipped.
std::vector<std::string> texts(const Json& v) {
  std::vector<std::string> out;
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// "53", "1000-2000", "80,443" (also a bare number); false when malformed.
bool parsePorts(const Json& v, std::vector<std::pair<int, int>>& out) {
  if (v.is_number_integer()) {
    int p = portOf(v);
    // A bare number out of range is still pushed here as {0, 0}, but the false result makes
    // parseRule refuse the rule, so the pair is never used.
    out.push_back({p, p});
    return p != 0;
  }
  if (!v.is_string()) return false;
  for (const std::string& piece : base::split(v.get<std::string>(), ",")) {
    auto parts = base::split(base::trim(piece), "-");
    long long a = 0, b = 0;
    // A single port becomes a range of one: "80,443" gives {80, 80} and {443, 443}. If its number
    // does not parse, control falls to the next test, where a size other than 2 refuses it.
    if (parts.size() == 1 && base::parseInt64(parts[0], a)) b = a;
    else if (parts.size() != 2 || !base::parseInt64(parts[0], a) || !base::parseInt64(parts[1], b)) return false;
    // Refuses port 0, ports above 65535 and reversed ranges such as "2000-1000", which also keeps
    // the casts below within int.
    if (a < 1 || b > 65535 || a > b) return false;
    out.push_back({static_cast<int>(a), static_cast<int>(b)});
  }
  return !out.empty();
}

// A rule as Xray reads it: a matcher of the wrong type, or a rule without
// any condition, makes the whole document invalid.
base::Result<Rule> parseRule(const Json& r) {
  Rule rule;
  bool effective = false;
  // Checks the type of each element before calling texts(), which would silently skip a non-text
  // and so widen or empty the condition.
  auto list = [&](const Json& v, std::vector<std::string>& out) {
    bool ok = v.is_string() || v.is_array();
    if (v.is_array())
      for (const auto& e : v) ok = ok && e.is_string();
    if (ok) out = texts(v);
    // An empty array has the right type but adds no condition, so a rule holding only "ip": []
    // still ends in the "no effective fields" error.
    effective = effective || !out.empty();
    return ok;
  };
  for (const auto& [key, v] : r.items()) {
    bool ok = true;
    if (key == "type" || key == "ruleTag") continue;
    // Targets are not conditions and leave effective alone. A target of the wrong type is read as
    // an empty tag, not as an error.
    if (key == "outboundTag") rule.outboundTag = v.is_string() ? v.get<std::string>() : "";
    else if (key == "balancerTag") rule.balancerTag = v.is_string() ? v.get<std::string>() : "";
    else if (key == "inboundTag") ok = list(v, rule.inboundTags);
    else if (key == "ip") ok = list(v, rule.ips);
    else if (key == "domain" || key == "domains") ok = list(v, rule.domains);
    else if (key == "port") {
      rule.hasPort = effective = true;
      ok = parsePorts(v, rule.ports);
    } else if (key == "network") {
      // "tcp,udp" leaves the rule usable. "udp" alone is a valid condition too, so the document is
      // accepted, but ruleMatches then turns the rule down for every connection.
      bool tcp = false;
      ok = v.is_string();
      for (const auto& n : base::split(ok ? v.get<std::string>() : "", ","))
        if (base::trim(n) == "tcp") tcp = true;
      rule.network = tcp;
      effective = true;
    } else {
      // Conditions the stand-in does not model ("protocol", "source" …).
      rule.unsupported = effective = true;
    }
    if (!ok) return {{}, base::Error::make("infra/conf: invalid field rule > invalid \"" + key + "\"")};
  }
  if (!effective) return {{}, base::Error::make("infra/conf: failed to parse rule > this rule has no effective fields")};
  return {rule, {}};
}

// Stops at the first hit. An empty list gives false, so ruleMatches tests for emptiness first:
// there an absent condition must let the connection through.
bool anyOf(const std::vector<std::string>& entries, const std::function<bool(const std::string&)>& pred) {
  for (const auto& e : entries)
    if (pred(e)) return true;
  return false;
}

// Conditions are joined with "and", the entries within one condition with "or". Host names are not
// resolved for "ip" entries, and a rule with both "ip" and "domain" entries cannot match, since
// one needs an address and the other a name.
bool ruleMatches(const Rule& r, const std::string& inboundTag, const std::string& host, int port) {
  if (r.unsupported || !r.network) return false;
  bool ip = base::isIPLiteral(host);
  if (!r.inboundTags.empty() &&
      !anyOf(r.inboundTags, [&](const std::string& t) { return !t.empty() && t == inboundTag; }))
    return false;
  if (!r.ips.empty() && (!ip || !anyOf(r.ips, [&](const std::string& n) { return ipMatches(host, n); })))
    return false;
  if (!r.domains.empty() && (ip || !anyOf(r.domains, [&](const std::string& d) { return domainMatches(host, d); })))
    return false;
  if (r.hasPort) {
    bool in = false;
    for (auto [a, b] : r.ports) in = in || (port >= a && port <= b);
    if (!in) return false;
  }
  return true;
}

// Returns a pointer into cfg.outbounds, valid only while that vector lives unchanged. An empty tag
// finds nothing, even if an outbound has no tag, and among duplicates the first wins.
const Outbound* byTag(const Config& cfg, const std::string& tag) {
  for (const auto& ob : cfg.outbounds)
    if (!tag.empty() && ob.tag == tag) return &ob;
  return nullptr;
}

const Outbound* pickFromBalancer(const Config& cfg, const std::string& tag) {
  for (const auto& b : cfg.balancers) {
    if (b.tag != tag) continue;
    const Outbound* first = nullptr;
    for (const auto& ob : cfg.outbounds) {
      // Selector entries are prefixes, and candidates are tried in the order of the outbounds in
      // the document, not in the order of the selector.
      bool selected = anyOf(b.selector, [&](const std::string& s) { return base::startsWith(ob.tag, s); });
      if (!selected) continue;
      if (!first) first = &ob;
      // An outbound without a server is taken at once. The others are dialled one after another on
      // the calling thread, so dead servers ahead of a live one delay the choice.
      if (!ob.hasVnext || dialServer(ob).ok()) return &ob;
    }
    if (const Outbound* fb = byTag(cfg, b.fallbackTag)) return fb;
    // With no usable fallback the first selected outbound is returned although its probe failed;
    // null means that the selector chose nothing.
    return first;
  }
  return nullptr;
}

}  // namespace

bool ipMatches(const std::string& ip, const std::string& net) {
  std::string addr = net;
  long long bits = -1;
  auto slash = net.find('/');
  if (slash != std::string::npos) {
    addr = net.substr(0, slash);
    if (!base::parseInt64(net.substr(slash + 1), bits) || bits < 0) return false;
  }
  auto x = base::parseIP(ip), n = base::parseIP(addr);
  // Text that is not an address, or an address of the other family, is a plain mismatch rather
  // than an error.
  if (!x.ok() || !n.ok() || x.val.v6 != n.val.v6) return false;
  const unsigned char* a = x.val.bytes.data();
  const unsigned char* b = n.val.bytes.data();
  int len = x.val.v6 ? 16 : 4;
  // No slash means a single address, so all 32 or 128 bits are compared. "/0" skips the loop below
  // and matches every address of the family.
  if (bits < 0) bits = len * 8;
  if (bits > len * 8) return false;
  for (int i = 0; i < len && bits > 0; ++i, bits -= 8) {
    // Whole bytes are compared until fewer than 8 bits remain. For "/20" the masks are 0xFF, 0xFF
    // and 0xF0, after which bits is -4 and the loop ends.
    unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool domainMatches(const std::string& hostIn, const std::string& entry) {
  std::string host = base::toLowerAscii(hostIn);
  auto colon = entry.find(':');
  std::string kind = colon == std::string::npos ? "" : entry.substr(0, colon);
  std::string value = base::toLowerAscii(colon == std::string::npos ? entry : entry.substr(colon + 1));
  // The test for an empty value matters because every name contains the empty string, so a blank
  // entry would match all of them.
  if (kind.empty()) return !value.empty() && base::contains(host, value);
  if (kind == "full") return host == value;
  if (kind == "domain") return host == value || base::endsWith(host, "." + value);
  if (kind == "keyword") return !value.empty() && base::contains(host, value);
  return false;  // geosite:, regexp:, ext: are beyond the stand-in
}

base::Error dialServer(const Outbound& ob) {
  if (!ob.hasVnext || ob.serverHost.empty() || ob.serverPort == 0)
    return base::Error::make("outbound [" + ob.tag + "] names no server");
  auto d = doubles::dialTcp(ob.serverHost, ob.serverPort, std::chrono::milliseconds(1500));
  if (!d.ok()) return d.err;
  // Only the fact that the server accepted is wanted, and the descriptor belongs to this function,
  // so it is closed before success is returned.
  close(d.val);
  return {};
}

// The first matching rule is final: if its tag names no outbound, the result is null and later
// rules are not tried. The pointer returned leads into cfg, which must outlive its use.
const Outbound* route(const Config& cfg, const std::string& inboundTag, const std::string& host, int port) {
  for (const auto& r : cfg.rules) {
    if (!ruleMatches(r, inboundTag, host, port)) continue;
    // When a rule has both tags, the balancer wins and outboundTag is not consulted.
    if (!r.balancerTag.empty()) return pickFromBalancer(cfg, r.balancerTag);
    return byTag(cfg, r.outboundTag);
  }
  return cfg.outbounds.empty() ? nullptr : &cfg.outbounds.front();
}

base::Result<Config> parseConfig(const std::string& text) {
  Json doc = base::parseJson(text);
  if (doc.is_discarded() || !doc.is_object())
    return {{}, base::Error::make("infra/conf/serial: failed to read config: not a JSON object")};
  Config cfg;
  if (doc.contains("inbounds") && doc["inbounds"].is_array()) {
    for (const auto& in : doc["inbounds"]) {
      if (!in.is_object()) continue;
      Inbound ib;
      ib.protocol = base::stringMember(in, "protocol");
      if (ib.protocol == "tun") {
        const Json* settings = in.contains("settings") && in["settings"].is_object() ? &in["settings"] : nullptr;
        // Only the adapter name is kept. The protocol check below then skips the inbound, so it
        // needs no port, and with several "tun" inbounds the last name stands.
        cfg.tunName = settings ? base::stringMember(*settings, "name") : "";
        if (cfg.tunName.empty()) cfg.tunName = "xray0";
      }
      if (ib.protocol != "socks" && ib.protocol != "http") continue;
      ib.tag = base::stringMember(in, "tag");
      if (!base::stringMember(in, "listen").empty()) ib.listen = base::stringMember(in, "listen");
      ib.port = in.contains("port") ? portOf(in["port"]) : 0;
      if (ib.port == 0) return {{}, base::Error::make("infra/conf: invalid port of inbound " + ib.protocol)};
      cfg.inbounds.push_back(ib);
    }
  }
  if (doc.contains("outbounds") && doc["outbounds"].is_array()) {
    for (const auto& out : doc["outbounds"]) {
      if (!out.is_object()) continue;
      Outbound ob;
      ob.tag = base::stringMember(out, "tag");
      ob.protocol = base::stringMember(out, "protocol");
      const Json* vnext = nullptr;
      // Each key is tested before it is read, because indexing a const JSON object with a missing
      // key is undefined.
      if (out.contains("settings") && out["settings"].is_object() && out["settings"].contains("vnext"))
        vnext = &out["settings"]["vnext"];
      if (vnext) {
        // Set even if the list is empty or malformed. dialServer then reports that no server is
        // named, so the outbound counts as failed instead of passing for a direct one.
        ob.hasVnext = true;
        if (vnext->is_array() && !vnext->empty() && (*vnext)[0].is_object()) {
          ob.serverHost = base::stringMember((*vnext)[0], "address");
          ob.serverPort = (*vnext)[0].contains("port") ? portOf((*vnext)[0]["port"]) : 0;
        }
      }
      cfg.outbounds.push_back(ob);
    }
  }
  if (doc.contains("routing") && doc["routing"].is_object()) {
    const Json& routing = doc["routing"];
    if (routing.contains("rules") && routing["rules"].is_array())
      for (const auto& r : routing["rules"]) {
        if (!r.is_object()) continue;
        auto rule = parseRule(r);
        // One bad rule rejects the whole document, whereas entries that are not objects are merely
        // skipped.
        if (!rule.ok()) return {{}, base::Error::make("infra/conf: failed to build routing configuration > " + rule.err.str())};
        cfg.rules.push_back(rule.val);
      }
    if (routing.contains("balancers") && routing["balancers"].is_array())
      for (const auto& b : routing["balancers"]) {
        if (!b.is_object()) continue;
        Balancer bal{base::stringMember(b, "tag"), b.contains("selector") ? texts(b["selector"]) : std::vector<std::string>{},
                     base::stringMember(b, "fallbackTag")};
        cfg.balancers.push_back(bal);
      }
  }
  if (doc.contains("metrics") && doc["metrics"].is_object()) {
    std::string listen = base::stringMember(doc["metrics"], "listen");
    // Searching from the end keeps IPv6 hosts whole: "[::1]:9000" splits into "[::1]" and 9000,
    // and the brackets are removed below. ":9000" leaves an empty host, which becomes 127.0.0.1.
    auto colon = listen.rfind(':');
    long long p = 0;
    if (colon == std::string::npos || !base::parseInt64(listen.substr(colon + 1), p) || p <= 0 || p > 65535)
      return {{}, base::Error::make("infra/conf: invalid metrics listen address: " + listen)};
    std::string host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    cfg.metricsHost = host.empty() ? "127.0.0.1" : host;
    cfg.metricsPort = static_cast<int>(p);
  }
  if (doc.contains("log") && doc["log"].is_object()) cfg.errorLog = base::stringMember(doc["log"], "error");
  return {cfg, {}};
}

}  // namespace nerio::fakecore
