#include "acct/client.h"

#include <curl/curl.h>
#ifdef NERIO_OPENSSL_CA_STORE
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "acct/dns.h"
#include "base/format.h"
#include "base/http.h"
#include "base/mutex.h"
#include "base/settings.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/sock.h"

namespace nerio::acct {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The client's settings and the CA cache below are never destroyed:
// requests may still run on other threads while static objects are
// destroyed at exit.
struct Config {
  base::Mutex mu;
  std::string userAgent GUARDED_BY(mu) = "NerioVPN-Windows/2.0.0";
  Timeouts limits GUARDED_BY(mu);
};
Config& config() {
  static Config* c = new Config;
  return *c;
}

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

// The caFile setting adds its certificates to the system's CA bundle, so
// the blob holds both. Rebuilt when the setting changes.
struct CaCache {
  base::Mutex mu;
  std::string path GUARDED_BY(mu);
  std::string blob GUARDED_BY(mu);
#ifdef NERIO_OPENSSL_CA_STORE
  bool storeBuilt GUARDED_BY(mu) = false;
  std::string storePath GUARDED_BY(mu);
  X509_STORE* store GUARDED_BY(mu) = nullptr;
  // Stores once handed out stay alive: a handshake may still be about to
  // take its reference when the setting changes.
  std::vector<X509_STORE*> kept GUARDED_BY(mu);
#endif
};
CaCache& caCache() {
  static CaCache* c = new CaCache;
  return *c;
}

std::string bundleLocked(CaCache& cache, CURL* c, const std::string& extra) REQUIRES(cache.mu) {
  if (extra != cache.path) {
    cache.path = extra;
    cache.blob.clear();
    auto add = platform::readFile(extra, 16 << 20);
    if (!add.err) {
      char* sys = nullptr;
      curl_easy_getinfo(c, CURLINFO_CAINFO, &sys);
      if (sys) {
        auto base = platform::readFile(sys, 16 << 20);
        if (!base.err) cache.blob = base.val + "\n";
      }
      cache.blob += add.val;
    }
  }
  return cache.blob;
}

std::string caBundle(CURL* c, const std::string& extra) {
  CaCache& cache = caCache();
  base::MutexLock l(cache.mu);
  return bundleLocked(cache, c, extra);
}

#ifdef NERIO_OPENSSL_CA_STORE
// The trusted certificates parsed once, for every handshake: OpenSSL 3
// takes tens of milliseconds to read the system's bundle, and curl reads it
// again for every new handle. Holds the same certificates curl would load
// (the system's bundle, plus the caFile setting when it reads), with the
// verification flags curl sets. Null when there is nothing to parse; then
// curl loads the certificates itself.
X509_STORE* caStore(CURL* c, const std::string& extra) {
  CaCache& cache = caCache();
  base::MutexLock l(cache.mu);
  if (cache.storeBuilt && cache.storePath == extra) return cache.store;
  std::string pem = extra.empty() ? std::string() : bundleLocked(cache, c, extra);
  if (pem.empty()) {
    char* sys = nullptr;
    curl_easy_getinfo(c, CURLINFO_CAINFO, &sys);
    if (sys) {
      auto base = platform::readFile(sys, 16 << 20);
      if (!base.err) pem = base.val;
    }
  }
  X509_STORE* store = nullptr;
  if (!pem.empty()) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    int added = 0;
    if (infos) {
      store = X509_STORE_new();
      for (int i = 0; store && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
      }
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    if (bio) BIO_free(bio);
    if (store && added == 0) {
      X509_STORE_free(store);
      store = nullptr;
    }
    if (store) X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  }
  ERR_clear_error();
  if (store) cache.kept.push_back(store);
  cache.store = store;
  cache.storePath = extra;
  cache.storeBuilt = true;
  return store;
}

CURLcode useStore(CURL*, void* sslctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}
#endif

// What one transfer (one hop of a redirect chain) collects.
struct Hop {
  resp* out = nullptr;
  // When set, the body goes here, uncapped, instead of into out->body; a
  // false answer stops the transfer.
  const BodySink* sink = nullptr;
  bool sinkRefused = false;
  long status = 0;  // of the header block being read
  bool capped = false;
  bool headersDone = false;  // the final response's header block is complete
  bool interim = false;      // the current header block is a 1xx one
  // Connection phase.
  Clock::time_point tcpDeadline;
  milliseconds tls{0};
  std::vector<curl_socket_t> socks;
  bool tcpUp = false;
  Clock::time_point tcpUpAt;
  bool connected = false;  // connection (and TLS) ready, or reused
  const char* abortWhy = nullptr;
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* h = static_cast<Hop*>(ud);
  size_t len = size * n;
  // Only the final answer's body is the download; a redirect's is dropped.
  if (h->sink && h->status >= 200 && h->status <= 299) {
    if ((*h->sink)(std::string_view(p, len))) return len;
    h->sinkRefused = true;
    return 0;
  }
  size_t have = h->out->body.size();
  size_t room = kMaxBody > have ? kMaxBody - have : 0;
  if (len > room) {
    h->out->body.append(p, room);
    h->capped = true;
    return 0;  // stop: the rest is never read
  }
  h->out->body.append(p, len);
  return len;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* h = static_cast<Hop*>(ud);
  std::string_view line(p, size * n);
  if (base::startsWith(line, "HTTP/")) {
    h->out->hdr.clear();
    h->headersDone = false;
    auto parts = base::fields(line);
    h->interim = parts.size() > 1 && parts[1].size() == 3 && parts[1][0] == '1';
    long code = 0;
    if (parts.size() > 1 && parts[1].size() == 3) code = std::atol(parts[1].c_str());
    h->status = code;
    return line.size();
  }
  if (base::trimView(line).empty()) {
    if (!h->interim) h->headersDone = true;
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    h->out->hdr.emplace(base::toLowerAscii(base::trimView(line.substr(0, colon))),
                        base::trim(line.substr(colon + 1)));
  return line.size();
}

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

struct Target {
  std::string scheme, host, port, display;  // display: the URL without query
};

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
    err = base::Error::New("bad address " + url.substr(0, url.find('?')));
  } else {
    part(CURLUPART_PATH, path, 0);
    t.display = t.scheme + "://" + t.host + ":" + t.port + path;
    if (t.scheme != "https" && t.scheme != "http") err = base::Error::New("unsupported protocol in " + t.display);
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

struct HopResult {
  base::Error err;
  std::string redirect;  // absolute address of a redirect, when there is one
};

// One transfer without following redirects.
HopResult perform(const std::string& method, const std::string& url, const Target& t,
                  const std::optional<std::string>& body, Clock::time_point deadline, const Timeouts& lim,
                  const std::string& ua, resp& out, const BodySink* sink) {
  HopResult hr;
  auto errorf = [&](const std::string& why) {
    return base::Error::New(methodName(method) + " \"" + t.display + "\": " + why);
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
  CURL* c = curl_easy_init();
  if (!c) {
    hr.err = errorf("out of memory");
    return hr;
  }
  Hop h;
  h.out = &out;
  h.sink = sink;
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
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &h);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, onSockopt);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &h);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &h);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &h);
  curl_easy_setopt(c, CURLOPT_USERAGENT, ua.c_str());
  std::string ca = base::settings().caFile;
  std::string blobText;
  bool ownStore = false;
#ifdef NERIO_OPENSSL_CA_STORE
  if (X509_STORE* store = caStore(c, ca);
      store && curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, useStore) == CURLE_OK) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, store);
    // Nothing for curl to load: the handshake gets the parsed store.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    ownStore = true;
  }
#endif
  if (!ownStore && !ca.empty()) blobText = caBundle(c, ca);
  curl_blob blob{blobText.data(), blobText.size(), CURL_BLOB_NOCOPY};
  if (!blobText.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);

  curl_slist* resolve = nullptr;
  if (!v6literal) {
    std::string entry = t.host + ":" + t.port + ":";
    for (size_t i = 0; i < addrs.size(); ++i) {
      if (i) entry += ",";
      entry += addrs[i].find(':') != std::string::npos ? "[" + addrs[i] + "]" : addrs[i];
    }
    resolve = curl_slist_append(resolve, entry.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(c, CURLOPT_RESOLVER_START_FUNCTION, refuseResolve);
  }
  curl_slist* hdrs = nullptr;
  hdrs = curl_slist_append(hdrs, "Cache-Control: no-cache");
  // Without a body, the empty entry also keeps curl from adding a form
  // type of its own to a bodiless POST.
  hdrs = curl_slist_append(hdrs, body ? "Content-Type: application/json" : "Content-Type:");
  hdrs = curl_slist_append(hdrs, "Expect:");  // the server answers at once
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (method != "GET" && method != "HEAD") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }

  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.code);
  // A failure after the header block (a cut connection, the time-out in
  // the middle of the body, our own cap) leaves what was read.
  bool haveResponse = h.headersDone && out.code > 0;
  // A download cut short is no download.
  if (rc != CURLE_OK && h.sink) haveResponse = false;
  if (rc != CURLE_OK && !haveResponse) {
    std::string why = h.sinkRefused ? std::string("the download could not be written")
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
  curl_slist_free_all(hdrs);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(c);
  return hr;
}

}  // namespace

std::string resp::header(std::string_view name) const {
  auto it = hdr.find(base::toLowerAscii(name));
  return it == hdr.end() ? std::string() : it->second;
}

std::string UserAgent() {
  Config& c = config();
  base::MutexLock l(c.mu);
  return c.userAgent;
}

void SetUserAgent(const std::string& ua) {
  Config& c = config();
  base::MutexLock l(c.mu);
  c.userAgent = ua;
}

void closeIdleConnections() {
  ShareSlot& slot = shareSlot();
  base::MutexLock l(slot.mu);
  slot.current.reset();
}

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
base::Result<resp> request(const std::string& method, const std::string& url, const std::optional<std::string>& body,
                           std::chrono::milliseconds timeout, const BodySink* sink) {
  Timeouts lim = timeouts();
  std::string ua = UserAgent();
  auto deadline = Clock::now() + (timeout.count() > 0 ? timeout : lim.request);
  std::string m = method, u = url;
  std::optional<std::string> b = body;
  base::Result<resp> r;
  for (int hops = 0;; ++hops) {
    Target t;
    if ((r.err = parseTarget(u, t))) return r;
    r.val = resp{};
    HopResult hr = perform(m, u, t, b, deadline, lim, ua, r.val, sink);
    if ((r.err = hr.err) || hr.redirect.empty()) return r;
    long code = r.val.code;
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return r;
    if (hops == 10) {
      r.err = base::Error::New(methodName(m) + " \"" + t.display + "\": stopped after 10 redirects");
      return r;
    }
    Target next;
    if ((r.err = parseTarget(hr.redirect, next))) return r;
    if (t.scheme == "https" && next.scheme != "https") {
      r.err = base::Error::New(methodName(m) + " \"" + t.display + "\": redirect to plain HTTP refused");
      return r;
    }
    if (code == 301 || code == 302 || code == 303) {
      if (m != "GET" && m != "HEAD") m = "GET";
      b.reset();
    }
    u = hr.redirect;
  }
}

}  // namespace

base::Result<resp> doRequest(const std::string& method, const std::string& url,
                             const std::optional<std::string>& body, std::chrono::milliseconds timeout) {
  return request(method, url, body, timeout, nullptr);
}

base::Result<resp> download(const std::string& url, const BodySink& sink, std::chrono::milliseconds timeout) {
  return request("GET", url, std::nullopt, timeout, &sink);
}

base::Result<resp> anyHost(const std::string& method, const std::string& path,
                           const std::optional<std::string>& body, std::chrono::milliseconds timeout) {
  std::vector<std::string> hosts = base::settings().apiHosts;
  base::Result<resp> out;
  out.err = base::Error::New("нет связи");
  for (const auto& host : hosts) {
    auto r = doRequest(method, "https://" + host + path, body, timeout);
    if (r.err) {
      out.err = r.err;
      continue;
    }
    if (r.val.code < 500) return r;
    out.err = base::Error::New(base::format("http %d", r.val.code));
  }
  return out;
}

base::Error Diag(const std::string& report) {
  auto r = anyHost("POST", "/diag", report, std::chrono::seconds(12));
  if (r.err) return r.err;
  if (r.val.code < 200 || r.val.code > 299) return base::Error::New(base::format("http %d", r.val.code));
  return {};
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += base::hexEncode(s.substr(i, 1), base::HexCase::Upper);
    }
  }
  return out;
}

}  // namespace nerio::acct
