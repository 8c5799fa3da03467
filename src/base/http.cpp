/*
 * Runs HTTP requests on libcurl, one through the easy interface or several side by side through
 * the multi interface. Both paths initialise libcurl, let a Transfer set up its handle from the
 * request, run it, and turn the CURLcode and the collected answer into a Result. The handle points
 * into its Transfer and into the request, so neither may move or die while the transfer runs.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/curl_transfer.h"
#include "base/strings.h"

namespace nerio::base {

void httpGlobalInit() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until the initialisation has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// One request's transfer: its handle with everything the handle points at.
struct Transfer {
  const HttpRequest* req = nullptr;
  CurlEasy handle;
  CurlReceiver got;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlList headers;
  CurlList resolve;

  // Sets the handle up for `r`; false when libcurl had no memory for it.
  bool prepare(const HttpRequest& r) {
    req = &r;
    handle = newCurlEasy();
    CURL* c = handle.get();
    if (!c) return false;
    got.maxBody = r.maxBody;
    receiveInto(c, got);
    curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from installing signal handlers, which would act on the whole process and not
    // just on this thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, r.proxy.c_str());  // "" disables every proxy
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    if (r.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    if (r.connectTimeout.count() > 0)
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connectTimeout.count()));
    if (!r.keepAlive) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    if (!r.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, r.caFile.c_str());
    if (!r.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, r.userAgent.c_str());
    // Header names ignore case, so the test below compares them in lower case.
    bool hasType = false;
    for (const auto& h : r.headers) {
      headers.append(h);
      if (startsWith(toLowerAscii(h), "content-type:")) hasType = true;
    }
    // curl would label every POST body as a form; only the caller names a type.
    if (!hasType) headers.append("Content-Type:");
    // curl adds "Expect: 100-continue" to larger bodies; our peers answer at once.
    headers.append("Expect:");
    // A name with nothing after its colon tells libcurl to leave that header out of the request.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    for (const auto& e : r.resolve) resolve.append(e);
    if (resolve.get()) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    setMethodAndBody(c, r.method, r.body);
    return true;
  }

  // The result once the transfer ended with `rc`.
  Result<HttpResponse> result(CURLcode rc) {
    Result<HttpResponse> r;
    // The code stays 0 when no response arrived. Body and headers are moved out of the receiver,
    // so this works once per transfer.
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &r.val.code);
    r.val.body = std::move(got.body);
    r.val.headers = std::move(got.headers);
    // onBody stops a transfer at maxBody by failing the write; capped tells that case from other
    // write errors, so a body cut at the limit counts as a success.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && got.capped)) {
      // errbuf has the more specific text when libcurl filled it; the generic one stands in when
      // it is empty.
      std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      r.err = Error::make(req->method + " " + req->url + ": " + msg);
    }
    return r;
  }
};

const Error kNoMemory = Error::make("curl: нет памяти");

}  // namespace

Result<HttpResponse> httpDo(const HttpRequest& req) {
  httpGlobalInit();
  Transfer t;
  if (!t.prepare(req)) return {{}, kNoMemory};
  return t.result(curl_easy_perform(t.handle.get()));
}

void httpDoAll(const std::vector<HttpRequest>& reqs,
               const std::function<bool(size_t, Result<HttpResponse>)>& done,
               const std::function<bool()>& cancelled) {
  httpGlobalInit();
  struct MultiCleanup {
    void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
  };
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  // Each handle is taken out of the multi handle before it is freed.
  std::vector<std::unique_ptr<Transfer>> transfers;
  // Declared last, so destroyed first: the handles leave the multi handle, then the transfers are
  // freed, then the multi handle itself. Null entries are requests that failed to set up, null
  // handles those already finished.
  struct Detach {
    CURLM* multi;
    std::vector<std::unique_ptr<Transfer>>& transfers;
    ~Detach() {
      for (auto& t : transfers)
        if (t && t->handle) curl_multi_remove_handle(multi, t->handle.get());
    }
  } detach{multi.get(), transfers};
  size_t running = 0;
  for (size_t i = 0; i < reqs.size(); ++i) {
    auto t = std::make_unique<Transfer>();
    if (!multi || !t->prepare(reqs[i]) || curl_multi_add_handle(multi.get(), t->handle.get()) != CURLM_OK) {
      // The null entry keeps transfers in step with reqs, so an index means the same request in
      // both.
      t->handle.reset();
      transfers.push_back(nullptr);
      if (done(i, {{}, kNoMemory})) return;
      continue;
    }
    // The finished handle gives this index back, which leads to its Transfer and tells the caller
    // which request ended.
    curl_easy_setopt(t->handle.get(), CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
    transfers.push_back(std::move(t));
    ++running;
  }
  // The cancel question is asked between waits this long at most.
  constexpr int kSliceMs = 50;
  while (running > 0) {
    if (cancelled && cancelled()) return;
    int stillRunning = 0;
    if (curl_multi_perform(multi.get(), &stillRunning) != CURLM_OK) return;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* at = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &at);
      // Removing the handle invalidates msg, so the index and the result code are copied out
      // first. The result must also be built before the handle is freed, because it asks the
      // handle for the response code.
      const size_t i = reinterpret_cast<size_t>(at);
      const CURLcode rc = msg->data.result;
      Transfer& t = *transfers[i];
      Result<HttpResponse> r = t.result(rc);
      curl_multi_remove_handle(multi.get(), t.handle.get());
      t.handle.reset();
      --running;
      if (done(i, std::move(r))) return;
    }
    // Wakes early on socket activity; after the last transfer the wait is skipped, so the function
    // returns without delay.
    if (running > 0 && curl_multi_poll(multi.get(), nullptr, 0, kSliceMs, nullptr) != CURLM_OK) return;
  }
}

}  // namespace nerio::base
