/*
 * Prepares whole-computer mode on two sides: the system's adapter and the JSON the core reads. The
 * tunDNS setting is split into host and port, and the adapter set-up passes on the host alone. For
 * the core, outbounds are edited in place to leave through the uplink, while the servers' names
 * are gathered as matchers that fit the domains of a separate DNS entry.
 */
#include "engine/adapter.h"

#include <algorithm>

#include "base/ip.h"
#include "base/settings.h"
#include "base/strings.h"
#include "platform/adapter.h"

namespace nerio::engine {

AdapterDNS adapterDNS() {
  const std::string& text = base::settings().tunDNS;
  AdapterDNS d;
  size_t colon = text.rfind(':');
  long long port = 0;
  if (colon != std::string::npos && text.find(':') == colon && base::parseInt64(text.substr(colon + 1), port) &&
      port > 0 && port < 65536) {
    d.host = text.substr(0, colon);
    d.port = static_cast<int>(port);
  } else {
    d.host = text;
  }
  return d;
}

base::Error setUpAdapter(std::chrono::milliseconds appearWithin) {
  platform::AdapterSetup s;
  s.name = kAdapterName;
  s.address = kAdapterAddress;
  s.prefixLength = kAdapterPrefix;
  s.dnsServer = adapterDNS().host;
  s.appearWithin = appearWithin;
  return platform::setUpAdapter(s);
}

void bindToUplink(base::Json& outbounds, const std::string& uplink) {
  if (uplink.empty() || !outbounds.is_array()) return;
  for (base::Json& o : outbounds) {
    if (!o.is_object()) continue;
    std::string protocol = o.value("protocol", "");
    // These two never open a connection of their own.
    if (protocol == "blackhole" || protocol == "dns") continue;
    // A missing or non-object member becomes an empty object here, so the binding below has
    // somewhere to go.
    base::Json& stream = o["streamSettings"];
    if (!stream.is_object()) stream = base::Json::object();
    base::Json& sockopt = stream["sockopt"];
    if (!sockopt.is_object()) sockopt = base::Json::object();
    if (sockopt.contains("dialerProxy")) continue;
    sockopt["interface"] = uplink;
  }
}

std::vector<std::string> serverNameMatchers(const chans::Node& connected, const chans::Node* partner,
                                            const std::vector<chans::Node>& nodes) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& host) {
    // An address needs no look-up; brackets come off for this test only, so "[::1]" is skipped
    // too.
    if (host.empty() || base::isIPLiteral(base::withoutBrackets(host))) return;
    std::string m = "full:" + host;
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
  };
  add(connected.Host);
  if (partner) add(partner->Host);
  for (const auto& n : nodes) add(n.Host);
  return out;
}

base::Json serverNameResolver(const std::string& dnsDirect, const std::vector<std::string>& matchers) {
  if (dnsDirect.empty() || matchers.empty()) return nullptr;
  base::Json s = base::Json::object();
  s["address"] = dnsDirect;
  s["port"] = 53;
  s["domains"] = matchers;
  // Keeps this server to the listed domains: other names never fall back to it.
  s["skipFallback"] = true;
  return s;
}

}  // namespace nerio::engine
