/*
 * Collects a transfer's answer through libcurl callbacks and puts a method and a body on a handle.
 * libcurl calls onHeader for header lines and onBody for pieces of the body; both write to the one
 * CurlReceiver that receiveInto registered. The status line has to come first, because onBody
 * picks the sink or the kept body by the status onHeader stored.
 */
#include "base/curl_transfer.h"

#include <cstdlib>

#include "base/strings.h"

namespace nerio::base {

CurlEasy newCurlEasy() { return CurlEasy(curl_easy_init()); }

void CurlList::append(const std::string& entry) {
  // A null return means the entry was not added; list_ then keeps the old head, so the destructor
  // still frees the earlier entries.
  if (curl_slist* next = curl_slist_append(list_, entry.c_str())) list_ = next;
}

namespace {

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<CurlReceiver*>(ud);
  size_t len = size * n;
  // Only the final answer's body goes to the sink; a redirect's is kept.
  if (r->sink && r->status >= 200 && r->status <= 299) {
    if ((*r->sink)(std::string_view(p, len))) return len;
    r->sinkRefused = true;
    return 0;
  }
  size_t have = r->body.size();
  // With maxBody 10 and 8 bytes held, a piece of 5 adds 2, sets capped and returns 0, which
  // libcurl reports as CURLE_WRITE_ERROR.
  size_t room = r->maxBody > have ? r->maxBody - have : 0;
  if (len > room) {
    r->body.append(p, room);
    r->capped = true;
    return 0;  // stop: the rest is never read
  }
  r->body.append(p, len);
  return len;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<CurlReceiver*>(ud);
  std::string_view line(p, size * n);
  if (startsWith(line, "HTTP/")) {
    r->headers.clear();
    r->headersDone = false;
    auto parts = fields(line);
    // A status such as 103 marks the block interim, so its blank line leaves headersDone false.
    r->interim = parts.size() > 1 && parts[1].size() == 3 && parts[1][0] == '1';
    r->status = parts.size() > 1 && parts[1].size() == 3 ? std::atol(parts[1].c_str()) : 0;
    return line.size();
  }
  if (trimView(line).empty()) {
    if (!r->interim) r->headersDone = true;
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    r->headers.emplace(toLowerAscii(trimView(line.substr(0, colon))), trim(line.substr(colon + 1)));
  return line.size();
}

}  // namespace

void receiveInto(CURL* c, CurlReceiver& r) {
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
}

void setMethodAndBody(CURL* c, const std::string& method, const std::optional<std::string>& body) {
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    return;
  }
  if (method == "GET" && !body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    return;
  }
  static const std::string kEmpty;
  // libcurl keeps the pointer without copying the bytes, so an absent body borrows a static string
  // that outlives this call.
  const std::string& b = body ? *body : kEmpty;
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, b.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
  // After the body, which would make the request a POST.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
}

}  // namespace nerio::base
