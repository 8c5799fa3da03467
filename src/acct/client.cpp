// The account client: requests to the service with redirects followed
// under one deadline, the walk over the service's hosts, downloads.
#include "acct/client.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "acct/transfer.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/settings.h"
#include "base/strings.h"

namespace nerio::acct {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The client's settings are never destroyed: requests may still run on
// other threads while static objects are destroyed at exit.
struct Config {
  // Guards both fields below; readers copy them out under the lock, so no reference to either
  // escapes it.
  base::Mutex mu;
  std::string userAgent GUARDED_BY(mu) = "NerioVPN-Windows/2.0.0";
  Timeouts limits GUARDED_BY(mu);
};
Config& config() {
  static Config* c = new Config;
  return *c;
}

}  // namespace

std::string resp::header(std::string_view name) const {
  // The map's keys are lower case, so the asked name is lowered first; without that "Location"
  // would miss "location".
  auto it = hdr.find(base::toLowerAscii(name));
  return it == hdr.end() ? std::string() : it->second;
}

std::string UserAgent() {
  Config& c = config();
  base::MutexLock l(c.mu);
  return c.userAgent;
}

void setUserAgent(const std::string& ua) {
  Config& c = config();
  base::MutexLock l(c.mu);
  c.userAgent = ua;
}

void closeIdleConnections() { dropConnectionPool(); }

Timeouts timeouts() {
  Config& c = config();
  base::MutexLock l(c.mu);
  return c.limits;
}

void setTimeouts(const Timeouts& t) {
  Config& c = config();
  base::MutexLock l(c.mu);
  c.limits = t;
}

namespace {

// A limit under the acctTimeScale setting (1 in the product).
milliseconds scaled(milliseconds d, double factor) {
  // Factor 1 returns the limit untouched. Otherwise the product is cut to whole milliseconds and
  // raised to at least 1: at factor 0.5, 20000 ms gives 10000 and 1 ms gives 1, not 0.
  if (factor == 1) return d;
  return std::max(milliseconds(1), milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) * factor)));
}

// Follows up to 10 redirects within one deadline for the whole chain.
base::Result<resp> request(Call call, std::chrono::milliseconds timeout) {
  // One copy serves the whole chain, so a setTimeouts call meanwhile affects later requests only.
  Timeouts lim = timeouts();
  const double factor = base::settings().acctTimeScale;
  // A `timeout` of zero or less selects the shared request limit. Scaling follows the choice, so
  // Diag's 12 s becomes 6 s at factor 0.5.
  milliseconds whole = scaled(timeout.count() > 0 ? timeout : lim.request, factor);
  lim = Timeouts{scaled(lim.connect, factor), scaled(lim.tls, factor), whole};
  std::string ua = UserAgent();
  // Fixed once before the loop: each hop gets only what the earlier ones left.
  auto deadline = Clock::now() + whole;
  base::Result<resp> r;
  for (int hops = 0;; ++hops) {
    Target t;
    if ((r.err = parseTarget(call.url, t))) return r;
    // Drops the previous hop's headers and body, so the caller sees the last response alone.
    r.val = resp{};
    HopResult hr = perform(call, t, deadline, lim, ua, r.val);
    if ((r.err = hr.err) || hr.redirect.empty()) return r;
    long code = r.val.code;
    // A redirect target under another status, such as 300, is not followed; the response goes back
    // as it is.
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return r;
    // `hops` counts the redirects already followed, so the chain makes at most 11 requests.
    if (hops == 10) {
      r.err = base::Error::make(methodName(call.method) + " \"" + t.display + "\": stopped after 10 redirects");
      return r;
    }
    Target next;
    if ((r.err = parseTarget(hr.redirect, next))) return r;
    // Compared at each hop: a chain may climb from HTTP to HTTPS but not come down again.
    if (t.scheme == "https" && next.scheme != "https") {
      r.err = base::Error::make(methodName(call.method) + " \"" + t.display + "\": redirect to plain HTTP refused");
      return r;
    }
    // These three go on without a body, and a POST becomes a GET; 307 and 308 repeat the method
    // and body. `call` is a copy, so the caller's arguments stay as they were.
    if (code == 301 || code == 302 || code == 303) {
      if (call.method != "GET" && call.method != "HEAD") call.method = "GET";
      call.body.reset();
    }
    call.url = hr.redirect;
  }
}

}  // namespace

base::Result<resp> doRequest(const std::string& method, const std::string& url,
                             const std::optional<std::string>& body, std::chrono::milliseconds timeout) {
  return request(Call{method, url, body}, timeout);
}

base::Result<resp> download(const std::string& url, const BodySink& sink, std::chrono::milliseconds timeout,
                            const StopCheck& stop) {
  // An empty `stop` becomes a null pointer, so it is not taken for a callable. Both pointers refer
  // to the caller's objects, which outlive this call.
  return request(Call{"GET", url, std::nullopt, &sink, stop ? &stop : nullptr}, timeout);
}

base::Result<resp> anyHost(const std::string& method, const std::string& path,
                           const std::optional<std::string>& body, std::chrono::milliseconds timeout) {
  std::vector<std::string> hosts = base::settings().apiHosts;
  base::Result<resp> out;
  // Stands only when the list is empty; each failing host overwrites it.
  out.err = base::Error::make("нет связи");
  for (const auto& host : hosts) {
    auto r = doRequest(method, "https://" + host + path, body, timeout);
    if (r.err) {
      out.err = r.err;
      continue;
    }
    // A 4xx also ends the walk: a 404 from the first host is the answer, and the others are not
    // asked.
    if (r.val.code < 500) return r;
    out.err = base::Error::make(base::format("http %d", r.val.code));
  }
  return out;
}

base::Error Diag(const std::string& report) {
  auto r = anyHost("POST", "/diag", report, std::chrono::seconds(12));
  if (r.err) return r.err;
  // anyHost passes on statuses below 500, so a 404 has to be turned into an error here.
  if (r.val.code < 200 || r.val.code > 299) return base::Error::make(base::format("http %d", r.val.code));
  return {};
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Explicit ranges keep the test independent of the locale; bytes of a multi-byte character
    // match none and are escaped one by one.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // A literal plus is escaped too, which keeps it apart from a space: "a b+c" gives "a+b%2Bc".
      out += base::hexEncode(s.substr(i, 1), base::HexCase::Upper);
    }
  }
  return out;
}

}  // namespace nerio::acct
