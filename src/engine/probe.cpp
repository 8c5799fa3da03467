#include "engine/probe.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "acct/dns.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/http.h"
#include "base/settings.h"
#include "engine/app.h"
#include "platform/env.h"
#include "platform/files.h"

namespace nerio::engine {

namespace {
constexpr size_t kProbeBodyBytes = 4096;
constexpr auto kSweepPause = std::chrono::milliseconds(500);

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

bool internetUp(base::Duration each) {
  for (const auto& url : base::settings().internetURLs)
    if (getOK(url, each)) return true;
  return false;
}

namespace {
constexpr size_t kBigProbeBytes = 65536;

// The results of one download test's requests: room for all of them, so
// that no request ever waits to hand its result in.
class BigProbeResults : public base::Waitable {
 public:
  explicit BigProbeResults(size_t expected) : expected_(expected) {}
  void put(bool ok) {
    std::lock_guard<std::mutex> l(m_);
    ++got_;
    passed_ = passed_ || ok;
    cv_.notify_all();
  }
  bool passed() {
    std::lock_guard<std::mutex> l(m_);
    return passed_;
  }
  // A request passed, or every request failed.
  bool ready() override {
    std::lock_guard<std::mutex> l(m_);
    return passed_ || got_ >= expected_;
  }
  bool waitReal(std::chrono::nanoseconds limit) override {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] { return passed_ || got_ >= expected_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  const size_t expected_;
  size_t got_ = 0;
  bool passed_ = false;
};
}  // namespace

bool bigProbeVia(int port, base::Duration timeout, base::Clock& clock) {
  const std::vector<std::string> urls = base::settings().bigProbeURLs;
  if (urls.empty()) return false;
  BigProbeResults results(urls.size());
  const std::string proxy = base::format("socks5h://127.0.0.1:%d", port);
  std::vector<base::HttpRequest> reqs;
  for (const auto& url : urls) {
    base::HttpRequest req;
    req.url = url;
    req.proxy = proxy;
    req.timeout = ms(clock.realSpan(timeout));
    req.followRedirects = true;
    req.keepAlive = false;
    req.maxBody = kBigProbeBytes;
    reqs.push_back(std::move(req));
  }
  // The requests run at once on one thread of their own, while this one
  // waits on the engine's clock; the first 200 with the whole body decides,
  // and once the wait is over the rest are abandoned and the thread joined.
  std::atomic<bool> over{false};
  std::thread downloads([&] {
    base::httpDoAll(
        reqs,
        [&](size_t, base::Result<base::HttpResponse> r) {
          // An answer other than 200 came through the channel all the same;
          // a 200 proves the channel only with the whole 64 KiB.
          results.put(r.ok() && (r.val.code != 200 || r.val.body.size() >= kBigProbeBytes));
          return results.passed();
        },
        [&] { return over.load(); });
  });
  clock.wait(results, timeout + std::chrono::seconds(1));
  over = true;
  downloads.join();
  return results.passed();
}

Traffic coreTraffic(int port, base::Duration timeout) {
  base::HttpRequest req;
  req.url = base::format("http://127.0.0.1:%d/debug/vars", port);
  req.timeout = ms(timeout);
  req.followRedirects = false;
  auto r = base::httpDo(req);
  if (!r.ok() || r.val.code != 200) return Traffic{};
  return trafficFromMetrics(r.val.body);
}

Traffic trafficFromMetrics(std::string_view body) {
  Traffic t;
  base::Json doc = base::parseJson(body);
  const base::Json* outbound = &doc;
  for (const char* key : {"stats", "outbound"}) {
    if (!outbound->is_object()) return t;
    auto it = outbound->find(key);
    if (it == outbound->end()) return t;
    outbound = &*it;
  }
  if (!outbound->is_object()) return t;
  // Counters are whole non-negative numbers; anything else is no reading.
  auto counter = [](const base::Json& tag, const char* key, int64_t& out) {
    auto it = tag.find(key);
    if (it == tag.end() || !(it->is_number_unsigned() || it->is_number_integer())) return false;
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = it->get<int64_t>();
    return out >= 0;
  };
  // The user's traffic leaves through "proxy", and through "reserve" while
  // the failover group's balancer sends it to the partner; a document
  // without the group has no "reserve".
  int64_t up = 0, down = 0;
  for (const char* tag : {"proxy", "reserve"}) {
    auto it = outbound->find(tag);
    if (it == outbound->end()) {
      if (std::string_view(tag) == "proxy") return t;
      continue;
    }
    int64_t u = 0, d = 0;
    if (!it->is_object() || !counter(*it, "uplink", u) || !counter(*it, "downlink", d)) return t;
    if (u > INT64_MAX - up || d > INT64_MAX - down) return t;
    up += u;
    down += d;
  }
  t.up = up;
  t.down = down;
  t.found = true;
  return t;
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

bool App::probeMain(const chans::Node&, base::Duration timeout) {
  int port = 0;
  {
    base::MutexLock l(mu);
    port = conn_.failoverName.empty() ? core_.place().socksPort() : core_.place().mainProbePort();
  }
  return env_.probe(port, clock_.realSpan(timeout));
}

}  // namespace nerio::engine
