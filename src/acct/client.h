// The client of the service's server: one shared HTTPS client with its own
// connection settings and its own name resolution (acct/dns.h), a single
// request (doRequest), the walk over the four API hosts (anyHost) and the
// upload of one diagnostic report (Diag).
//
// The client never uses a proxy, neither the system's nor one named by the
// environment: the engine itself points the system proxy at the core, and
// the account must stay reachable when the core is down. Every function
// here is safe for concurrent use and holds no lock of the engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nerio::acct {

// The result of one request.
struct resp {
  long code = 0;     // HTTP status
  std::string body;  // at most kMaxBody bytes; the rest is never read
  std::multimap<std::string, std::string> hdr;  // header names in lower case
  // The first value of a header named in any letter case; "" when absent.
  std::string header(std::string_view name) const;
};

constexpr size_t kMaxBody = 1 << 20;

// The "User-Agent" of every request: "NerioVPN-Windows/2.0.0" until the
// program sets its own version at start.
std::string UserAgent();
void setUserAgent(const std::string& ua);

// Closes the pooled connections once the requests now running have ended;
// later requests open new ones.
void closeIdleConnections();

// Time limits of the shared client. The acctTimeScale setting (tests only)
// multiplies these and every call's own limit alike.
struct Timeouts {
  std::chrono::milliseconds connect{10000};  // name resolution and TCP connect together
  std::chrono::milliseconds tls{10000};      // TLS handshake, from the TCP connection on
  std::chrono::milliseconds request{20000};  // whole request unless the call gives its own
};
Timeouts timeouts();
// Replaces the limits (tests shorten them).
void setTimeouts(const Timeouts& t);

// One request. Sends "User-Agent", "Cache-Control: no-cache" and, only with
// a body, "Content-Type: application/json". A `timeout` above zero replaces
// the whole-request limit; it covers name resolution, connecting, every
// redirect, the headers and the body. Redirects are followed (never from
// HTTPS to plain HTTP), each new host resolved by our DNS stub.
// Returns the response for any HTTP status, the body cut at kMaxBody and,
// when reading fails in the middle of the body, what was read; an error
// only when no response was obtained (resolution, connection, TLS,
// time-out before the headers).
base::Result<resp> doRequest(const std::string& method, const std::string& url,
                             const std::optional<std::string>& body, std::chrono::milliseconds timeout);

// Receives a download's body piece by piece; false stops the transfer.
using BodySink = std::function<bool(std::string_view)>;

// Asked now and then while a transfer runs, also while nothing arrives;
// true ends the transfer with the error "cancelled".
using StopCheck = std::function<bool()>;

// A GET whose body (of a 2xx answer) goes to `sink` instead of the
// response, without the body cap; otherwise as doRequest. A transfer the
// sink stopped, one that `stop` ended, or one cut short, is an error.
base::Result<resp> download(const std::string& url, const BodySink& sink, std::chrono::milliseconds timeout,
                            const StopCheck& stop = nullptr);

// The same request against "https://" + host + path for each host of the
// apiHosts setting in turn, each with the full `timeout`. Returns the first
// response with a status below 500; after a transport failure or a 5xx
// goes on to the next host. When every host failed, returns the last
// host's error ("http %d" for a 5xx); "нет связи" when there is no host.
base::Result<resp> anyHost(const std::string& method, const std::string& path,
                           const std::optional<std::string>& body, std::chrono::milliseconds timeout);

// Uploads one diagnostic report (a JSON object) with POST "/diag" through
// anyHost, time-out 12 s. Nil for a status 200–299; "http %d" for any other
// status; the transport's error when no host answered.
base::Error Diag(const std::string& report);

// `s` escaped as a URL query component: letters, digits and "-_.~" stay,
// a space becomes "+", every other byte "%XX".
std::string queryEscape(std::string_view s);

}  // namespace nerio::acct
