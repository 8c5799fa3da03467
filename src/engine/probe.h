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
// Whether adapter mode may be used with the core at `corePath`: not
// forbidden by a non-empty NERIO_NO_TUN, administrator rights, and the
// adapter driver beside the core.
bool canTun(const std::string& corePath);

}  // namespace nerio::engine
