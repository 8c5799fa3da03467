// Whether traffic flows: through the core's SOCKS5 inbound, or directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace nerio::engine {

// GETs the probe URLs in order through the SOCKS5 proxy at 127.0.0.1:`port`
// (names resolved by the proxy), each request limited to `timeout`, with
// redirects not followed. True at the first response of any status; false
// when every request failed. Call without the engine mutex.
bool probeVia(int port, base::Duration timeout);
// GETs the probe URLs without any proxy, sweep after sweep with 500 ms
// between sweeps, until `timeout` has passed. True at the first response of
// any status. Call without the engine mutex.
bool directWorks(base::Duration timeout);
// One GET without any proxy or connection reuse, limited to `timeout`:
// true when any answer arrives, whatever its status.
bool getOK(const std::string& url, base::Duration timeout);
// Whether the internet itself answers: the internetURLs in order, `each`
// (5 s) per request, without any proxy; true at the first answer of any
// status.
bool internetUp(base::Duration each = std::chrono::seconds(5));
// Whether the adapter's DNS server (the tunDNS setting, answered by the
// core) answers a fresh name under dnsCheckDomain within `timeout`; an
// answer that the name does not exist counts, as the server answered.
bool tunDNSWorks(base::Duration timeout);
// Whether the plain-HTTP address of probeURLs answers without any proxy
// (so through the adapter, when it carries the traffic) within `timeout`.
bool tunIPWorks(base::Duration timeout);
// The download test through the SOCKS5 proxy at 127.0.0.1:`port`: the
// bigProbeURLs all at once, each request limited to `timeout` of `clock`;
// true as soon as one of them delivers 64 KiB, or answers with a status
// other than 200 (the channel carried an answer); false when all fail or
// `timeout` + 1 s passes first. Requests still running then finish on their
// own. Call without the engine mutex.
bool bigProbeVia(int port, base::Duration timeout, base::Clock& clock = base::realClock());

// How long each request of the internet check may take.
inline constexpr auto kInternetEach = std::chrono::seconds(5);
// What the download test (downloadTest in env.h) found.
enum class Download { Passes, Stalls, InternetDown };

// The core's byte counters of the user's traffic since it started: those
// of its "proxy" outbound and, in the failover group, of "reserve" added.
struct Traffic {
  int64_t up = 0;
  int64_t down = 0;
  bool found = false;  // false: no answer, or none that names the outbound
};
// Reads the counters from the core's metrics listener on 127.0.0.1:`port`
// within `timeout`, without any proxy.
Traffic coreTraffic(int port, base::Duration timeout = std::chrono::seconds(2));
// The counters in the listener's answer: "stats", "outbound", then "proxy"
// and, when present, "reserve", each with "uplink" and "downlink", whole
// numbers from 0 to the 64-bit limit, added up within that limit; anything
// else (no "proxy", a malformed counter of either, a sum beyond the limit)
// is no reading (found false, both 0).
Traffic trafficFromMetrics(std::string_view body);

}  // namespace nerio::engine
