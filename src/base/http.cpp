#include "base/http.h"

#include <curl/curl.h>

#include <mutex>

#include "base/curl_transfer.h"
#include "base/strings.h"

namespace nerio::base {

void httpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HttpResponse> httpDo(const HttpRequest& req) {
  httpGlobalInit();
  Result<HttpResponse> r;
  CurlEasy handle = newCurlEasy();
  CURL* c = handle.get();
  if (!c) {
    r.err = Error::make("curl: нет памяти");
    return r;
  }
  CurlReceiver got;
  got.maxBody = req.maxBody;
  receiveInto(c, got);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, req.proxy.c_str());  // "" disables every proxy
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connectTimeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  if (!req.keepAlive) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  if (!req.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
  if (!req.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, req.userAgent.c_str());
  CurlList hdrs;
  bool hasType = false;
  for (const auto& h : req.headers) {
    hdrs.append(h);
    if (startsWith(toLowerAscii(h), "content-type:")) hasType = true;
  }
  // curl would label every POST body as a form; only the caller names a type.
  if (!hasType) hdrs.append("Content-Type:");
  // curl adds "Expect: 100-continue" to larger bodies; our peers answer at once.
  hdrs.append("Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
  CurlList resolve;
  for (const auto& e : req.resolve) resolve.append(e);
  if (resolve.get()) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  setMethodAndBody(c, req.method, req.body);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.val.code);
  r.val.body = std::move(got.body);
  r.val.headers = std::move(got.headers);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && got.capped)) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    r.err = Error::make(req.method + " " + req.url + ": " + msg);
  }
  return r;
}

}  // namespace nerio::base
