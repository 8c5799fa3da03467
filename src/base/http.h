// One HTTP(S) request through libcurl. Never uses a proxy unless the
// request names one: neither the system's nor the environment's.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace nerio::base {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;
  std::vector<std::string> headers;  // "Name: value"
  // Whole request (connect, send, headers, body). Zero: no limit.
  std::chrono::milliseconds timeout{20000};
  std::chrono::milliseconds connectTimeout{0};  // zero: curl's default
  std::string proxy;  // e.g. "socks5h://127.0.0.1:10808"; "" = none
  bool followRedirects = true;
  size_t maxBody = 1 << 20;  // the rest is not read
  bool keepAlive = false;
  std::vector<std::string> resolve;  // CURLOPT_RESOLVE entries "host:port:addr"
  std::string caFile;                // extra CA bundle
  std::string userAgent;
};

struct HttpResponse {
  long code = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Any HTTP status is a result; only a failure to get a response is an
// error.
Result<HttpResponse> httpDo(const HttpRequest& req);

// Runs every request of `reqs` at once, on the calling thread, and hands
// each result to `done` with the request's index as it comes (a request
// libcurl could not set up gets an error at once). Returns when all have
// ended, when `done` returns true (the caller has what it needs), or when
// `cancelled` (asked at least every 50 ms) says so; the requests still
// running are then abandoned.
void httpDoAll(const std::vector<HttpRequest>& reqs, const std::function<bool(size_t, Result<HttpResponse>)>& done,
               const std::function<bool()>& cancelled = nullptr);

// Initialises libcurl once per process (done by httpDo on first use).
void httpGlobalInit();

}  // namespace nerio::base
