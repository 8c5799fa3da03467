// The account client's own DNS stub. Names of the service's hosts are
// resolved by a resolver we choose (the dnsResolver setting), never by the
// computer's name service: a hosts file or a resolver configured by a
// third party cannot steer the account client elsewhere.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace nerio::acct {

// The addresses of `host` (IPv4 dotted, IPv6 without brackets), in the
// order to try them. The query goes over UDP to the dnsResolver setting;
// only when no UDP socket to it can be opened does it go to the DNS server
// the computer has configured. An IP literal is returned as it is, without
// a query. Fails when the name does not resolve or `limit` passes first.
// Safe for concurrent use.
base::Result<std::vector<std::string>> resolveHost(const std::string& host, std::chrono::milliseconds limit);

// The same lookup on the DNS server `server` ("IP:port"; "" for the
// computer's own). `answeredNotFound`, when given, tells whether a failure
// was the server's answer that the name does not exist.
base::Result<std::vector<std::string>> resolveHostOn(const std::string& host, const std::string& server,
                                                     std::chrono::milliseconds limit,
                                                     bool* answeredNotFound = nullptr);

// The upstream the stub would ask now: "IP:port" of the dnsResolver
// setting, or "" when it falls back to the computer's DNS server.
std::string dnsUpstream();

}  // namespace nerio::acct
