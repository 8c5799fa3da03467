/*
 * Compares the JSON that OutboundBuilder makes for one node with literal documents. A helper fills
 * a Node with fixed values, a test overrides the fields it is about, and a second helper builds
 * the outbound from either the built-in remote settings or ones parsed from a JSON string.
 * Transport, security and tuning have a table each, and a failing row prints its input. The tests
 * start no core and open no connection; the subject is the mapping from settings and node to JSON.
 */
#include <gtest/gtest.h>

#include "acct/remote.h"
#include "engine/outbound.h"

using nerio::acct::BuiltinRemote;
using nerio::acct::ParseRemote;
using nerio::acct::Remote;
using nerio::base::Json;
using nerio::chans::Node;
using nerio::engine::OutboundBuilder;

namespace {

// The expected documents below repeat these literals, so changing a value here breaks them. Mode,
// ALPN, PBK, SID and Flow keep the defaults of Node; a test that depends on one sets it itself.
Node node(const std::string& net, const std::string& security = "") {
  Node n;
  n.Tag = "Nerio-DE-1";
  n.Host = "192.0.2.10";
  n.Port = 443;
  n.UUID = "0f5c7a52-3e1d-4b8a-9c6e-2d4f8a1b3c5e";
  n.Net = net;
  n.Path = "/stream";
  n.SNI = "cover.example";
  n.Security = security;
  return n;
}

// A new builder per call keeps one case from leaving anything behind for the next.
Json build(const Remote& r, const Node& n, const std::string& tag = "proxy") {
  return OutboundBuilder{r}.build(tag, n);
}

// The one comparison of a complete outbound: an extra key fails it as surely as a missing one. The
// other tests look at single parts, so a key added elsewhere in the document shows up here first.
TEST(Outbound, DefaultXhttpRealityServerWhole) {
  Node n = node("xhttp", "reality");
  n.PBK = "pbk";
  n.SID = "0a1b";
  n.Mode = "packet-up";
  n.Flow = "xtls-rprx-vision";
  Json want = Json::parse(R"({
    "tag": "reserve", "protocol": "vless",
    "settings": {"vnext": [{"address": "192.0.2.10", "port": 443,
      "users": [{"id": "0f5c7a52-3e1d-4b8a-9c6e-2d4f8a1b3c5e", "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
    "streamSettings": {
      "network": "xhttp",
      "xhttpSettings": {"path": "/stream", "mode": "packet-up", "xPaddingBytes": "100-1000",
                        "xmux": {"hKeepAlivePeriod": 20, "maxConcurrency": 1, "hMaxRequestTimes": "600-900",
                                 "hMaxReusableSecs": "1800-3000"}},
      "sockopt": {"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 15},
      "security": "reality",
      "realitySettings": {"serverName": "cover.example", "fingerprint": "random", "publicKey": "pbk", "shortId": "0a1b"}
    }})");
  // A tag other than the default shows that the argument reaches the document.
  EXPECT_EQ(build(BuiltinRemote(), n, "reserve"), want);
}

TEST(Outbound, WsWithEmptySniHasHostHeaderAndNoXhttpKeys) {
  Node n = node("ws");
  // The Host header of the websocket transport comes from the SNI. An empty SNI still writes the
  // header, with an empty value, instead of leaving it out.
  n.SNI = "";
  Json s = build(BuiltinRemote(), n)["streamSettings"];
  EXPECT_EQ(s["wsSettings"], Json::parse(R"({"path": "/stream", "headers": {"Host": ""}})"));
  EXPECT_FALSE(s.contains("xhttpSettings"));
  EXPECT_FALSE(s.contains("security"));
  EXPECT_EQ(s["network"], "ws");
}

// Just the exact name "ws" gets wsSettings; the other names, known or not, get xhttpSettings.
// Padding and xmux are added for the exact "xhttp" and for an empty name, which becomes "xhttp";
// "XHTTP" in capitals keeps its spelling and gets neither. An empty mode turns into "auto".
TEST(Outbound, TransportTable) {
  struct Case {
    const char* net;
    const char* mode;
    const char* wantXhttp;  // nullptr: no xhttpSettings
    // The default lets rows leave this out; the row with the empty `net` is the one that sets it.
    const char* wantNet = nullptr;  // nullptr: `net` unchanged
  } cases[] = {
      {"raw", "", R"({"path": "/stream", "mode": "auto"})"},
      {"grpc", "gun", R"({"path": "/stream", "mode": "gun"})"},
      {"XHTTP", "", R"({"path": "/stream", "mode": "auto"})"},
      {"", "", R"({"path": "/stream", "mode": "auto", "xPaddingBytes": "100-1000", "xmux": {"hKeepAlivePeriod": 20,
                    "maxConcurrency": 1, "hMaxRequestTimes": "600-900", "hMaxReusableSecs": "1800-3000"}})",
       "xhttp"},
      {"xhttp", "stream-one", R"({"path": "/stream", "mode": "stream-one", "xPaddingBytes": "100-1000",
                                   "xmux": {"hKeepAlivePeriod": 20, "maxConcurrency": 1,
                                            "hMaxRequestTimes": "600-900", "hMaxReusableSecs": "1800-3000"}})"},
      {"ws", "", nullptr},
  };
  for (const auto& c : cases) {
    Node n = node(c.net);
    n.Mode = c.mode;
    Json s = build(BuiltinRemote(), n)["streamSettings"];
    // The pointer is turned into a JSON string for the comparison, so the text counts, not the
    // address.
    EXPECT_EQ(s["network"], c.wantNet ? c.wantNet : c.net);
    if (c.wantXhttp) EXPECT_EQ(s["xhttpSettings"], Json::parse(c.wantXhttp)) << c.net;
    else EXPECT_FALSE(s.contains("xhttpSettings")) << c.net;
    // std::string makes this compare characters; == on two char pointers would compare addresses.
    EXPECT_EQ(s.contains("wsSettings"), std::string(c.net) == "ws") << c.net;
  }
}

// The security name is matched exactly, so "TLS" and "Reality" write nothing. The ALPN text is
// split at commas without trimming or dropping pieces: " h2 ,,x" gives " h2 ", "" and "x", and
// "h2," ends with an empty piece. An empty text leaves the "alpn" key out rather than writing a
// list with one empty name.
TEST(Outbound, SecurityTable) {
  struct Case {
    const char* security;
    const char* alpn;
    const char* want;  // the security keys as one object, "{}" for none
  } cases[] = {
      {"tls", "", R"({"security": "tls", "tlsSettings": {"serverName": "cover.example", "fingerprint": "random"}})"},
      {"tls", "h2,http/1.1",
       R"({"security": "tls", "tlsSettings": {"serverName": "cover.example", "fingerprint": "random",
                                              "alpn": ["h2", "http/1.1"]}})"},
      {"tls", "h2,", R"({"security": "tls", "tlsSettings": {"serverName": "cover.example", "fingerprint": "random",
                                                            "alpn": ["h2", ""]}})"},
      {"tls", " h2 ,,x", R"({"security": "tls", "tlsSettings": {"serverName": "cover.example",
                                "fingerprint": "random", "alpn": [" h2 ", "", "x"]}})"},
      {"TLS", "h2", "{}"},
      {"none", "", "{}"},
      {"", "", "{}"},
      {"Reality", "", "{}"},
  };
  for (const auto& c : cases) {
    Node n = node("ws", c.security);
    n.ALPN = c.alpn;
    Json s = build(BuiltinRemote(), n)["streamSettings"];
    // Gathering the three keys into one object also catches an unwanted key: if "TLS" wrote
    // tlsSettings, the result would no longer equal "{}".
    Json got = Json::object();
    for (const char* k : {"security", "tlsSettings", "realitySettings"})
      if (s.contains(k)) got[k] = s[k];
    EXPECT_EQ(got, Json::parse(c.want)) << c.security << " / " << c.alpn;
  }
}

// A flow that is not set leaves its key out of the user; it is not written as an empty string.
TEST(Outbound, UserWithoutFlowHasIdAndEncryptionOnly) {
  Json user = build(BuiltinRemote(), node("xhttp"))["settings"]["vnext"][0]["users"][0];
  EXPECT_EQ(user, Json::parse(R"({"id": "0f5c7a52-3e1d-4b8a-9c6e-2d4f8a1b3c5e", "encryption": "none"})"));
}

TEST(Outbound, TuningTable) {
  // Whenever an "xmux" is written, the core's own limits stand beside what
  // the service sets.
  const char* kDefaultXmux =
      R"({"hKeepAlivePeriod": 20, "maxConcurrency": 1, "hMaxRequestTimes": "600-900", "hMaxReusableSecs": "1800-3000"})";
  // Keys given in "xmux" win and missing ones are filled in. maxConcurrency 1 is filled in unless
  // maxConnections is in use: 4 keeps it out, "0" does not. An h2KeepAliveSec of 0 removes
  // hKeepAlivePeriod, and with no "xmux" given it removes the whole object.
  struct Case {
    const char* settings;
    const char* wantXmux;     // nullptr: absent
    const char* wantSockopt;  // nullptr: absent
    const char* wantPadding;  // nullptr: absent
  } cases[] = {
      {R"({"h2KeepAliveSec": 0})", nullptr, R"({"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 15})", "100-1000"},
      {R"({"h2KeepAliveSec": 0, "xmux": {"maxConcurrency": "16-32"}})",
       R"({"maxConcurrency": "16-32", "hMaxRequestTimes": "600-900", "hMaxReusableSecs": "1800-3000"})",
       R"({"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 15})", "100-1000"},
      {R"({"xmux": {"cMaxReuseTimes": 0, "hMaxReusableSecs": "60-120"}})",
       R"({"hKeepAlivePeriod": 20, "cMaxReuseTimes": 0, "hMaxReusableSecs": "60-120", "maxConcurrency": 1,
           "hMaxRequestTimes": "600-900"})",
       R"({"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 15})", "100-1000"},
      {R"({"xmux": {"maxConnections": 4, "hMaxRequestTimes": 100}})",
       R"({"hKeepAlivePeriod": 20, "maxConnections": 4, "hMaxRequestTimes": 100, "hMaxReusableSecs": "1800-3000"})",
       R"({"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 15})", "100-1000"},
      {R"({"xmux": {"maxConnections": "0"}, "h2KeepAliveSec": 30})",
       R"({"hKeepAlivePeriod": 30, "maxConnections": "0", "maxConcurrency": 1, "hMaxRequestTimes": "600-900",
           "hMaxReusableSecs": "1800-3000"})",
       R"({"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 15})", "100-1000"},
      {R"({"tcpKeepAliveIdleSec": 0, "tcpKeepAliveIntervalSec": 0, "xPadding": ""})", kDefaultXmux, nullptr, nullptr},
      {R"({"tcpKeepAliveIdleSec": 0, "tcpKeepAliveIntervalSec": 0, "fragmentPackets": "tlshello"})", kDefaultXmux,
       R"({"dialerProxy": "fragment"})", "100-1000"},
      // Through the fragment outbound, the keep-alives are that outbound's.
      {R"({"tcpKeepAliveIdleSec": 0, "fragmentPackets": "1-3"})", kDefaultXmux, R"({"dialerProxy": "fragment"})",
       "100-1000"},
      {R"({"fragmentPackets": "tlshello"})", kDefaultXmux, R"({"dialerProxy": "fragment"})", "100-1000"},
  };
  for (const auto& c : cases) {
    // Not const on purpose of the lookups below: [] on an absent key then inserts null, and a row
    // that expects a value fails as a plain mismatch.
    Json x = build(ParseRemote(c.settings), node("xhttp"))["streamSettings"];
    if (c.wantXmux) EXPECT_EQ(x["xhttpSettings"]["xmux"], Json::parse(c.wantXmux)) << c.settings;
    else EXPECT_FALSE(x["xhttpSettings"].contains("xmux")) << c.settings;
    // Both keep-alives at 0 leave no sockopt at all. With fragmentPackets set, the object holds
    // the dialerProxy alone, whatever the keep-alive settings say.
    if (c.wantSockopt) EXPECT_EQ(x["sockopt"], Json::parse(c.wantSockopt)) << c.settings;
    else EXPECT_FALSE(x.contains("sockopt")) << c.settings;
    // An empty xPadding drops the key; settings that don't mention it get the default range.
    if (c.wantPadding) EXPECT_EQ(x["xhttpSettings"]["xPaddingBytes"], c.wantPadding) << c.settings;
    else EXPECT_FALSE(x["xhttpSettings"].contains("xPaddingBytes")) << c.settings;
  }
}

// The builder copies address, port and id as they are, even an empty host or port -1. Code that
// calls it can't count on it to reject a bad node.
TEST(Outbound, NodeFieldsPassUnchecked) {
  Node n = node("ws", "tls");
  n.Host = "";
  n.Port = -1;
  n.UUID = "not-a-uuid</script>";
  Json o = build(BuiltinRemote(), n);
  EXPECT_EQ(o["settings"]["vnext"][0]["address"], "");
  EXPECT_EQ(o["settings"]["vnext"][0]["port"], -1);
  EXPECT_EQ(o["settings"]["vnext"][0]["users"][0]["id"], "not-a-uuid</script>");
}

}  // namespace
