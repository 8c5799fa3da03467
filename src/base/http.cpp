#include "base/http.h"

#include <curl/curl.h>

#include <mutex>

#include "base/strings.h"

namespace nerio::base {

void httpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {
struct Sink {
  HttpResponse* resp;
  size_t cap;
  bool capped = false;
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  size_t len = size * n;
  size_t room = s->cap > s->resp->body.size() ? s->cap - s->resp->body.size() : 0;
  if (len > room) {
    s->resp->body.append(p, room);
    s->capped = true;
    return 0;  // stop reading: what is past the cap is never read
  }
  s->resp->body.append(p, len);
  return len;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* resp = static_cast<HttpResponse*>(ud);
  std::string_view line(p, size * n);
  // A new status line (after a redirect or 100-continue) starts afresh.
  if (startsWith(line, "HTTP/")) resp->headers.clear();
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    resp->headers.emplace(toLowerAscii(trimView(line.substr(0, colon))), trim(line.substr(colon + 1)));
  return size * n;
}
}  // namespace

Result<HttpResponse> httpDo(const HttpRequest& req) {
  httpGlobalInit();
  Result<HttpResponse> r;
  CURL* c = curl_easy_init();
  if (!c) {
    r.err = Error::New("curl: нет памяти");
    return r;
  }
  Sink sink{&r.val, req.maxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, req.proxy.c_str());  // "" disables every proxy
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.val);
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connectTimeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  if (!req.keepAlive) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  if (!req.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
  if (!req.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, req.userAgent.c_str());
  curl_slist* hdrs = nullptr;
  bool hasType = false;
  for (const auto& h : req.headers) {
    hdrs = curl_slist_append(hdrs, h.c_str());
    if (startsWith(toLowerAscii(h), "content-type:")) hasType = true;
  }
  // curl would label every POST body as a form; only the caller names a type.
  if (!hasType) hdrs = curl_slist_append(hdrs, "Content-Type:");
  // curl adds "Expect: 100-continue" to larger bodies; our peers answer at once.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_slist* resolve = nullptr;
  for (const auto& e : req.resolve) resolve = curl_slist_append(resolve, e.c_str());
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // A POST without a body still says "Content-Length: 0", as browsers do.
  bool sendsBody = req.body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  static const std::string kEmpty;
  const std::string& body = req.body ? *req.body : kEmpty;
  if (sendsBody) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.val.code);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.capped)) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    r.err = Error::New(req.method + " " + req.url + ": " + msg);
  }
  curl_slist_free_all(hdrs);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(c);
  return r;
}

}  // namespace nerio::base
