// What every libcurl transfer of the program shares: handles that free
// themselves, the callbacks that collect an answer's headers and body, and
// the way a method and a body are put on a request.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nerio::base {

struct CurlEasyCleanup {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
// An easy handle, cleaned up with its owner. Null when libcurl had no
// memory for it.
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
CurlEasy newCurlEasy();

// A string list (headers, resolve entries) freed with its owner; it must
// outlive the transfer that points at it.
class CurlList {
 public:
  CurlList() = default;
  ~CurlList() { curl_slist_free_all(list_); }
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  void append(const std::string& entry);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// One transfer's answer as libcurl's callbacks deliver it. A new status
// line (a redirect followed by curl, an interim 1xx answer) starts the
// headers afresh, so they are those of the last header block.
struct CurlReceiver {
  long status = 0;           // of the header block being read
  bool interim = false;      // that block is a 1xx one
  bool headersDone = false;  // a final answer's header block is complete
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  size_t maxBody = static_cast<size_t>(-1);  // the rest is never read
  bool capped = false;
  // When set, the body of a 2xx answer goes here, uncapped, instead of
  // into `body`; a false answer stops the transfer.
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool sinkRefused = false;
};

// Points the handle's header and body callbacks at `r`.
void receiveInto(CURL* c, CurlReceiver& r);

// The method and the body of a request: GET and HEAD as such, any other
// method by name; a body when there is one, and an empty one for methods
// other than GET and HEAD, so that the request says "Content-Length: 0"
// as browsers do. `body` must outlive the transfer.
void setMethodAndBody(CURL* c, const std::string& method, const std::optional<std::string>& body);

}  // namespace nerio::base
