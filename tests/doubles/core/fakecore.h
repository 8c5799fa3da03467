// The stand-in proxy core, "fakecore": a small program that honours what
// the engine relies on of the Xray core, so that tests of the channel run
// without a VLESS server.
//
// Start: fakecore run -c FILE. FILE is the core's own JSON document. It
// prints a banner line to standard output, appends a start line to the
// file named by "log" → "error" (when one is named; later failures append
// a line each) and opens, for every inbound whose "protocol" is
//   "socks": a SOCKS5 proxy without authentication at "listen"/"port"
//            (CONNECT only; IPv4, IPv6 and host-name destinations);
//   "http":  an HTTP proxy (CONNECT, and absolute-URI requests such as
//            "GET http://host/path HTTP/1.1", one request per connection);
// a "tun" inbound makes a TUN interface named by its "settings" → "name"
// and brings it up, as Xray does, where the system allows it (root,
// /dev/net/tun; elsewhere the stand-in goes on without one); it lives as
// long as the process; other inbounds are ignored. "metrics" → "listen" ("127.0.0.1:P")
// answers GET "/debug/vars" with {"stats": {"outbound": {TAG: {"uplink":
// N, "downlink": N}}}}: the payload bytes sent to and received from the
// destinations through each outbound since the start. A port that cannot be
// bound ends the program at once with exit status 1 and Xray's kind of
// message on standard error ("… bind: address already in use"); an
// unreadable or invalid document ends it with status 23, as Xray does.
// SIGTERM and SIGINT end it with status 0.
//
// Routing, simplified: the rules of "routing" → "rules" are tried in
// order; a rule matches when every condition it has matches. Conditions:
// "inboundTag"; "ip" (exact IPv4/IPv6 addresses and CIDR networks, tested
// only when the destination is an address); "domain" ("full:", "domain:",
// "keyword:" and plain substrings, tested only when the destination is a
// name); "port" ("53", "1000-2000", "80,443"); "network" (must include
// "tcp"). "geoip:", "geosite:", "regexp:" and "ext:" entries never match; a
// rule with any other condition never matches. As in Xray, a rule without
// any condition ("… this rule has no effective fields") or with a matcher
// of the wrong type makes the document invalid. A rule sends the connection
// to "outboundTag", or to "balancerTag": the balancer's first selected
// outbound whose server accepts TCP now, else its "fallbackTag". No
// matching rule: the first outbound.
//
// Outbounds: "freedom" connects to the destination itself; "blackhole",
// "dns" and unknown tags close the client's connection. Any outbound with
// "settings" → "vnext"[0] (the VLESS "proxy" and "reserve") first opens and
// closes a TCP connection to that server's "address":"port" for every new
// client connection; when the server does not accept, the client's
// connection is closed. Otherwise the traffic goes straight to the
// destination: the stand-in does not speak VLESS, the server only has to
// be listening. A test kills "the server" by closing its listener.
//
// SOCKS5 and CONNECT are answered with success before the outbound is
// tried, as Xray does; a failed outbound then closes the connection.
//
// Fault modes, read from the environment at start. FREEZE_AFTER and
// THROTTLE apply to connections through server outbounds only (the channel
// is what fails, not the direct route):
//   FAKECORE_FREEZE_AFTER=N  after N bytes have come back from the
//                            destination on a connection, nothing more
//                            moves on it in either direction; it stays open
//                            until the client closes it.
//   FAKECORE_THROTTLE=R      each connection carries at most R bytes per
//                            second, both directions together.
//   FAKECORE_EXIT=MESSAGE    print the banner and MESSAGE (on standard
//                            error) and exit with status 1 at once.
//   FAKECORE_NO_PORT=1       start, log and run until killed, but open no
//                            port at all.
//   FAKECORE_SILENT_EXIT=1   exit with status 1 printing nothing.
// A value that is not a number where one is expected ends the program
// with status 1 and a message naming the variable.
#pragma once

#include <string>

namespace nerio::doubles {

inline constexpr const char* kFakecoreFreezeAfter = "FAKECORE_FREEZE_AFTER";
inline constexpr const char* kFakecoreThrottle = "FAKECORE_THROTTLE";
inline constexpr const char* kFakecoreExit = "FAKECORE_EXIT";
inline constexpr const char* kFakecoreNoPort = "FAKECORE_NO_PORT";
inline constexpr const char* kFakecoreSilentExit = "FAKECORE_SILENT_EXIT";

// Full path of the built fakecore executable.
std::string fakecorePath();

}  // namespace nerio::doubles
