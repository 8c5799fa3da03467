#include "engine/probe.h"

#include <thread>

#include "acct/dns.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/http.h"
#include "base/settings.h"
#include "engine/app.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/rights.h"

namespace nerio::engine {

namespace {
constexpr size_t kProbeBodyBytes = 4096;
constexpr auto kSweepPause = std::chrono::milliseconds(500);
constexpr auto kInternetTimeout = std::chrono::seconds(5);

std::chrono::milliseconds ms(base::Duration d) {
  return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(d));
}

// One probe: a GET on a fresh connection within `timeout`, through `proxy`
// ("" for none). Any answer shows the way out works; a redirect's target
// is no part of the question. True at an answer of any status.
bool probeOnce(const std::string& url, const std::string& proxy, base::Duration timeout) {
  base::HttpRequest req;
  req.url = url;
  req.proxy = proxy;
  req.timeout = ms(timeout);
  req.followRedirects = false;
  req.keepAlive = false;
  req.maxBody = kProbeBodyBytes;
  return base::httpDo(req).ok();
}
}  // namespace

bool probeVia(int port, base::Duration timeout) {
  const std::string proxy = base::format("socks5h://127.0.0.1:%d", port);
  for (const auto& url : base::settings().probeURLs)
    if (probeOnce(url, proxy, timeout)) return true;
  return false;
}

bool directWorks(base::Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& url : base::settings().probeURLs) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= base::Duration::zero()) return false;
      // No request outlives the caller's limit.
      if (probeOnce(url, "", left)) return true;
    }
    if (std::chrono::steady_clock::now() + kSweepPause >= deadline) return false;
    std::this_thread::sleep_for(kSweepPause);
  }
}

bool getOK(const std::string& url, base::Duration timeout) { return probeOnce(url, "", timeout); }

bool internetUp() {
  for (const auto& url : base::settings().internetURLs)
    if (getOK(url, kInternetTimeout)) return true;
  return false;
}

bool tunDNSWorks(base::Duration timeout) {
  const base::Settings& cfg = base::settings();
  // A name that is rarely in any cache, so the adapter's server is asked.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::string name = base::format("v%d.%s", nanos % 1000, cfg.dnsCheckDomain);
  bool notFound = false;
  auto r = acct::resolveHostOn(name, cfg.tunDNS, ms(timeout), &notFound);
  return r.ok() || notFound;
}

bool tunIPWorks(base::Duration timeout) {
  for (const auto& url : base::settings().probeURLs)
    if (base::startsWith(url, "http://")) return getOK(url, timeout);
  return false;
}

bool canTun(const std::string& corePath) {
  if (!platform::env("NERIO_NO_TUN").empty()) return false;
  if (!platform::isAdmin()) return false;
  return platform::tunDriverPresent(platform::dirName(corePath));
}

bool App::probeMain(const chans::Node&, base::Duration timeout) {
  int port = 0;
  {
    base::MutexLock l(mu);
    port = (failoverName.empty() ? kSocksPort : kMainProbePort) + portOff;
  }
  return probeVia(port, timeout);
}

}  // namespace nerio::engine
