#include "acct/transfer.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "acct/cert_store.h"
#include "acct/dns.h"
#include "base/curl_transfer.h"
#include "base/http.h"
#include "base/mutex.h"
#include "base/settings.h"
#include "base/strings.h"
#include "platform/sock.h"

namespace nerio::acct {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The connection pool, shared by every request. TLS sessions are not
// shared across connections (no resumption), and neither is the DNS cache:
// entries given through CURLOPT_RESOLVE live forever in a cache, and our
// stub answers afresh for every request.
struct Share {
  CURLSH* sh = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  Share() {
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  // Runs after the last request that uses it has cleaned up its handle;
  // closes the pooled connections.
  ~Share() { curl_share_cleanup(sh); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<Share*>(ud)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* ud) {
    static_cast<Share*>(ud)->locks[static_cast<size_t>(data)].unlock();
  }
};

// Never destroyed: requests may still run on other threads while static
// objects are destroyed at exit.
struct ShareSlot {
  base::Mutex mu;
  std::shared_ptr<Share> current GUARDED_BY(mu);
};
ShareSlot& shareSlot() {
  static ShareSlot* s = new ShareSlot;
  return *s;
}

std::shared_ptr<Share> share() {
  base::httpGlobalInit();
  ShareSlot& slot = shareSlot();
  base::MutexLock l(slot.mu);
  if (!slot.current) slot.current = std::make_shared<Share>();
  return slot.current;
}

// What one transfer (one hop of a redirect chain) collects.
struct Hop {
  base::CurlReceiver got;
  const StopCheck* stop = nullptr;
  // Connection phase.
  Clock::time_point tcpDeadline;
  milliseconds tls{0};
  std::vector<curl_socket_t> socks;
  bool tcpUp = false;
  Clock::time_point tcpUpAt;
  bool connected = false;  // connection (and TLS) ready, or reused
  const char* abortWhy = nullptr;
};

int onSockopt(void* ud, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Hop*>(ud)->socks.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int onPrereq(void* ud, char*, char*, int, int) {
  static_cast<Hop*>(ud)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// curl's connect time-out covers resolution, TCP and TLS together. This
// callback (run by curl at least once a second) splits it: the TCP connect
// must finish by the connect deadline, and the TLS handshake within its
// own limit from the moment TCP is up.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* h = static_cast<Hop*>(ud);
  if (h->stop && *h->stop && (*h->stop)()) {
    h->abortWhy = "cancelled";
    return 1;
  }
  if (h->connected || h->socks.empty()) return 0;
  auto now = Clock::now();
  if (!h->tcpUp) {
    for (curl_socket_t s : h->socks) {
      if (platform::socketConnected(static_cast<int64_t>(s))) {
        h->tcpUp = true;
        h->tcpUpAt = now;
        break;
      }
    }
  }
  if (!h->tcpUp && now > h->tcpDeadline) {
    h->abortWhy = "connect: i/o timeout";
    return 1;
  }
  if (h->tcpUp && now > h->tcpUpAt + h->tls) {
    h->abortWhy = "net/http: TLS handshake timeout";
    return 1;
  }
  return 0;
}

// Our stub has already put every address into CURLOPT_RESOLVE; a lookup
// of curl's own would use the computer's resolver, so it is refused.
int refuseResolve(void*, void*, void*) { return 1; }

}  // namespace

base::Error parseTarget(const std::string& url, Target& t) {
  CURLU* u = curl_url();
  base::Error err;
  auto part = [&](CURLUPart what, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u, what, &v, flags) != CURLUE_OK) return false;
    out = v;
    curl_free(v);
    return true;
  };
  std::string path;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK || !part(CURLUPART_SCHEME, t.scheme, 0) ||
      !part(CURLUPART_HOST, t.host, 0) || !part(CURLUPART_PORT, t.port, CURLU_DEFAULT_PORT)) {
    err = base::Error::make("bad address " + url.substr(0, url.find('?')));
  } else {
    part(CURLUPART_PATH, path, 0);
    t.display = t.scheme + "://" + t.host + ":" + t.port + path;
    if (t.scheme != "https" && t.scheme != "http") err = base::Error::make("unsupported protocol in " + t.display);
  }
  curl_url_cleanup(u);
  if (base::startsWith(t.host, "[") && base::endsWith(t.host, "]")) t.host = t.host.substr(1, t.host.size() - 2);
  return err;
}

std::string methodName(const std::string& m) {
  std::string s = base::toLowerAscii(m);
  if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}



// One transfer without following redirects.
HopResult perform(const Call& call, const Target& t, Clock::time_point deadline, const Timeouts& lim,
                  const std::string& ua, resp& out) {
  const std::string& method = call.method;
  const std::string& url = call.url;
  const std::optional<std::string>& body = call.body;
  HopResult hr;
  auto errorf = [&](const std::string& why) {
    return base::Error::make(methodName(method) + " \"" + t.display + "\": " + why);
  };
  auto start = Clock::now();
  if (start >= deadline) {
    hr.err = errorf("context deadline exceeded");
    return hr;
  }
  auto connectEnd = std::min(start + lim.connect, deadline);
  std::vector<std::string> addrs;
  bool v6literal = t.host.find(':') != std::string::npos;
  if (!v6literal) {
    auto r = resolveHost(t.host, std::chrono::duration_cast<milliseconds>(connectEnd - start));
    if (r.err) {
      hr.err = errorf("dial tcp: " + r.err.str());
      return hr;
    }
    addrs = std::move(r.val);
  }

  std::shared_ptr<Share> pool = share();  // outlives the handle
  base::CurlEasy handle = base::newCurlEasy();
  CURL* c = handle.get();
  if (!c) {
    hr.err = errorf("out of memory");
    return hr;
  }
  Hop h;
  h.got.maxBody = kMaxBody;
  h.got.sink = call.sink;
  h.stop = call.stop;
  h.tcpDeadline = connectEnd;
  h.tls = lim.tls;
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto now = Clock::now();
  auto msLeft = [&](Clock::time_point until) {
    return std::max<long>(1, static_cast<long>(std::chrono::duration_cast<milliseconds>(until - now).count()));
  };
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_SHARE, pool->sh);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // TCP and TLS together; onProgress holds each to its own share.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, msLeft(connectEnd) + static_cast<long>(lim.tls.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, msLeft(deadline));
  base::receiveInto(c, h.got);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, onSockopt);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &h);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &h);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &h);
  curl_easy_setopt(c, CURLOPT_USERAGENT, ua.c_str());
  TrustedCerts trusted;
  trustCertificates(c, base::settings().caFile, trusted);

  base::CurlList resolve;
  if (!v6literal) {
    std::string entry = t.host + ":" + t.port + ":";
    for (size_t i = 0; i < addrs.size(); ++i) {
      if (i) entry += ",";
      entry += addrs[i].find(':') != std::string::npos ? "[" + addrs[i] + "]" : addrs[i];
    }
    resolve.append(entry);
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(c, CURLOPT_RESOLVER_START_FUNCTION, refuseResolve);
  }
  base::CurlList hdrs;
  hdrs.append("Cache-Control: no-cache");
  // Without a body, the empty entry also keeps curl from adding a form
  // type of its own to a bodiless POST.
  hdrs.append(body ? "Content-Type: application/json" : "Content-Type:");
  hdrs.append("Expect:");  // the server answers at once
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
  base::setMethodAndBody(c, method, body);

  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.code);
  out.body = std::move(h.got.body);
  out.hdr = std::move(h.got.headers);
  // A failure after the header block (a cut connection, the time-out in
  // the middle of the body, our own cap) leaves what was read.
  bool haveResponse = h.got.headersDone && out.code > 0;
  // A download cut short is no download.
  if (rc != CURLE_OK && h.got.sink) haveResponse = false;
  if (rc != CURLE_OK && !haveResponse) {
    std::string why = h.got.sinkRefused ? std::string("the download could not be written")
                      : h.abortWhy ? h.abortWhy
                      : rc == CURLE_OPERATION_TIMEDOUT
                          ? std::string("context deadline exceeded (Client.Timeout exceeded while awaiting headers)")
                          : std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    hr.err = errorf(why);
  } else {
    char* loc = nullptr;
    if (out.code >= 300 && out.code < 400 && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc)
      hr.redirect = loc;
  }
  return hr;
}

void dropConnectionPool() {
  ShareSlot& slot = shareSlot();
  base::MutexLock l(slot.mu);
  slot.current.reset();
}

}  // namespace nerio::acct
