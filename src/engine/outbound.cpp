#include "engine/outbound.h"

#include <variant>

#include "base/strings.h"

namespace nerio::engine {

using base::Json;

namespace {

Json xmuxObject(const acct::Remote& r) {
  Json x = Json::object();
  if (r.h2KeepAliveSec > 0) x["hKeepAlivePeriod"] = r.h2KeepAliveSec;
  for (const auto& [key, value] : r.xmux) {
    if (const int64_t* n = std::get_if<int64_t>(&value)) x[key] = *n;
    else x[key] = std::get<std::string>(value);
  }
  return x;
}

}  // namespace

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

  if (r.tcpKeepAliveIdleSec > 0 || r.tcpKeepAliveIntervalSec > 0 || !r.fragmentPackets.empty()) {
    Json sock = Json::object();
    if (!r.fragmentPackets.empty()) sock["dialerProxy"] = "fragment";
    if (r.tcpKeepAliveIdleSec > 0) sock["tcpKeepAliveIdle"] = r.tcpKeepAliveIdleSec;
    if (r.tcpKeepAliveIntervalSec > 0) sock["tcpKeepAliveInterval"] = r.tcpKeepAliveIntervalSec;
    stream["sockopt"] = std::move(sock);
  }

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
