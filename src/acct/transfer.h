// One transfer of the account client: a single request, no redirects
// followed, through the stub resolver and the shared connection pool, with
// the connect and TLS phases each held to its own time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "acct/client.h"
#include "base/error.h"

namespace nerio::acct {

// One request as its caller asked for it; a redirect changes the method,
// the address and the body.
struct Call {
  std::string method;
  std::string url;
  std::optional<std::string> body;
  const BodySink* sink = nullptr;  // the body of a 2xx answer goes here
  const StopCheck* stop = nullptr;
};

// An address taken apart.
struct Target {
  std::string scheme, host, port, display;  // display: the URL without query
};

base::Error parseTarget(const std::string& url, Target& t);

// "Get", "Post" …: the method as errors name it.
std::string methodName(const std::string& m);

struct HopResult {
  base::Error err;
  std::string redirect;  // absolute address of a redirect, when there is one
};

// One transfer of `call` to `t`, without following redirects; the answer
// goes to `out`.
HopResult perform(const Call& call, const Target& t, std::chrono::steady_clock::time_point deadline,
                  const Timeouts& lim, const std::string& ua, resp& out);

// Closes the pooled connections; the next request opens new ones.
void dropConnectionPool();

}  // namespace nerio::acct
