// Whether traffic flows: through the core's SOCKS5 inbound, or directly.
#pragma once

#include <string>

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
// Whether the internet itself answers: the internetURLs in order, 5 s
// each, without any proxy; true at the first answer of any status.
bool internetUp();
// Whether the adapter's DNS server (the tunDNS setting, answered by the
// core) answers a fresh name under dnsCheckDomain within `timeout`; an
// answer that the name does not exist counts, as the server answered.
bool tunDNSWorks(base::Duration timeout);
// Whether the plain-HTTP address of probeURLs answers without any proxy
// (so through the adapter, when it carries the traffic) within `timeout`.
bool tunIPWorks(base::Duration timeout);
// Whether adapter mode may be used with the core at `corePath`: not
// forbidden by a non-empty NERIO_NO_TUN, administrator rights, and the
// adapter driver beside the core.
bool canTun(const std::string& corePath);

}  // namespace nerio::engine
