#include "engine/outbound.h"

#include <map>
#include <variant>

#include "base/strings.h"
#include "engine/core_forms.h"

namespace nerio::engine {

using base::Json;

namespace {

// The core puts its own limits on xhttp's connections (one stream per
// connection at a time, 600-900 requests and 1800-3000 s per connection)
// only into an "xmux" it is not given at all: an object with the keep-alive
// alone would switch them off, and every stream would then ride one HTTP/2
// connection for as long as it lives. So the object carries them beside
// what the service sets, and the service's values win.
constexpr int64_t kCoreMaxConcurrency = 1;
constexpr const char* kCoreMaxRequestTimes = "600-900";
constexpr const char* kCoreMaxReusableSecs = "1800-3000";

// Whether the service limits the number of connections, which the core
// takes only without a limit on streams per connection.
bool limitsConnections(const std::map<std::string, acct::XmuxValue>& xmux) {
  auto it = xmux.find("maxConnections");
  if (it == xmux.end()) return false;
  auto range = std::holds_alternative<int64_t>(it->second) ? coreform::int32Range(std::get<int64_t>(it->second))
                                                            : coreform::int32Range(std::get<std::string>(it->second));
  return range && range->to > 0;
}

Json xmuxObject(const acct::Remote& r) {
  Json x = Json::object();
  if (r.h2KeepAliveSec > 0) x["hKeepAlivePeriod"] = r.h2KeepAliveSec;
  for (const auto& [key, value] : r.xmux) {
    if (const int64_t* n = std::get_if<int64_t>(&value)) x[key] = *n;
    else x[key] = std::get<std::string>(value);
  }
  if (!x.contains("maxConcurrency") && !limitsConnections(r.xmux)) x["maxConcurrency"] = kCoreMaxConcurrency;
  if (!x.contains("hMaxRequestTimes")) x["hMaxRequestTimes"] = kCoreMaxRequestTimes;
  if (!x.contains("hMaxReusableSecs")) x["hMaxReusableSecs"] = kCoreMaxReusableSecs;
  return x;
}

}  // namespace

Json keepAliveSockopt(const acct::Remote& r) {
  Json sock = Json::object();
  if (r.tcpKeepAliveIdleSec > 0) sock["tcpKeepAliveIdle"] = r.tcpKeepAliveIdleSec;
  if (r.tcpKeepAliveIntervalSec > 0) sock["tcpKeepAliveInterval"] = r.tcpKeepAliveIntervalSec;
  return sock;
}

Json OutboundBuilder::build(const std::string& tag, const chans::Node& node) const {
  const acct::Remote& r = remote;
  Json stream = Json::object();
  // The core knows no transport by the empty name and refuses the whole
  // document for it. A server stored without one is an xhttp server to the
  // rest of the engine (a link without "type" is read as xhttp, and the
  // padding and multiplexing below are written for it), so the core is told
  // so.
  stream["network"] = node.Net.empty() ? "xhttp" : node.Net;

  if (node.Net == "ws") {
    stream["wsSettings"] = Json{{"path", node.Path}, {"headers", Json{{"Host", node.SNI}}}};
  } else {
    Json x = Json::object();
    x["path"] = node.Path;
    x["mode"] = node.Mode.empty() ? "auto" : node.Mode;
    // Padding and multiplexing belong to xhttp alone; an empty name means
    // the xhttp default.
    if (node.Net == "xhttp" || node.Net.empty()) {
      if (!r.xPadding.empty()) x["xPaddingBytes"] = r.xPadding;
      if (r.h2KeepAliveSec > 0 || !r.xmux.empty()) x["xmux"] = xmuxObject(r);
    }
    stream["xhttpSettings"] = std::move(x);
  }

  // Dialled through the fragment outbound, the connection to the server is
  // that outbound's own socket, and the core reads nothing of this sockopt
  // but "dialerProxy": the keep-alives then go to the fragment outbound.
  if (!r.fragmentPackets.empty()) stream["sockopt"] = Json{{"dialerProxy", "fragment"}};
  else if (Json keepAlive = keepAliveSockopt(r); !keepAlive.empty()) stream["sockopt"] = std::move(keepAlive);

  if (node.Security == "tls") {
    stream["security"] = "tls";
    Json tls = Json::object();
    tls["serverName"] = node.SNI;
    tls["fingerprint"] = "random";
    if (!node.ALPN.empty()) tls["alpn"] = base::split(node.ALPN, ",");
    stream["tlsSettings"] = std::move(tls);
  } else if (node.Security == "reality") {
    stream["security"] = "reality";
    stream["realitySettings"] = Json{
        {"serverName", node.SNI}, {"fingerprint", "random"}, {"publicKey", node.PBK}, {"shortId", node.SID}};
  }

  Json user = Json::object();
  user["id"] = node.UUID;
  user["encryption"] = "none";
  if (!node.Flow.empty()) user["flow"] = node.Flow;
  Json server = Json::object();
  server["address"] = node.Host;
  server["port"] = node.Port;
  server["users"] = Json::array({std::move(user)});

  Json out = Json::object();
  out["tag"] = tag;
  out["protocol"] = "vless";
  out["settings"] = Json{{"vnext", Json::array({std::move(server)})}};
  out["streamSettings"] = std::move(stream);
  return out;
}

}  // namespace nerio::engine
