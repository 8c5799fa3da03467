#include "engine/api_park.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "platform/sock.h"

namespace nerio::engine {

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool spaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The first header `name` of the header lines as the server keeps it: only
// lines that end in CRLF, the value without the spaces and tabs around it,
// and no header at all for an empty value.
std::optional<std::string_view> header(std::string_view lines, std::string_view name) {
  size_t pos = 0;
  for (size_t eol; (eol = lines.find('\n', pos)) != std::string_view::npos; pos = eol + 1) {
    std::string_view line = lines.substr(pos, eol - pos);
    if (line.empty() || line.back() != '\r') continue;
    line.remove_suffix(1);
    while (!line.empty() && spaceOrTab(line.back())) line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !sameLetters(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && spaceOrTab(value.front())) value.remove_prefix(1);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// The next line of `text` from `pos`, with its line feed; false when it has
// not come whole.
bool nextLine(std::string_view text, size_t& pos, std::string_view& line) {
  size_t eol = text.find('\n', pos);
  if (eol == std::string_view::npos) return false;
  line = text.substr(pos, eol + 1 - pos);
  pos = eol + 1;
  return true;
}

// Whether a chunked body has come to its end, read the way the server
// reads it: a size line, that many bytes, an empty line, and so on up to
// the size 0 and one more line. Whatever the server would refuse ends it.
bool chunksEnd(std::string_view body) {
  size_t pos = 0;
  std::string_view line;
  if (!nextLine(body, pos, line)) return false;
  for (;;) {
    std::string text(line);
    char* end = nullptr;
    unsigned long size = std::strtoul(text.c_str(), &end, 16);
    if (end == text.c_str() || size == ULONG_MAX) return true;
    if (size == 0) return nextLine(body, pos, line);
    if (size > body.size() - pos) return false;
    pos += size;
    if (!nextLine(body, pos, line)) return false;
    if (line != "\r\n") return true;
    if (!nextLine(body, pos, line)) return false;
  }
}

}  // namespace

bool wholeRequest(std::string_view bytes) {
  size_t lineEnd = bytes.find('\n');
  if (lineEnd == std::string_view::npos) return false;
  // The headers end with the first line after the request line that is
  // CRLF alone.
  size_t blank = bytes.find("\n\r\n", lineEnd);
  if (blank == std::string_view::npos) return false;
  const size_t bodyAt = blank + 3;
  std::string_view method = bytes.substr(0, std::min(bytes.find(' '), lineEnd));
  if (method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE" && method != "PRI") return true;
  std::string_view lines = bytes.substr(lineEnd + 1, bodyAt - lineEnd - 1);
  if (header(lines, "Expect") == std::optional<std::string_view>("100-continue")) return true;
  std::string_view body = bytes.substr(bodyAt);
  if (auto te = header(lines, "Transfer-Encoding"); te && sameLetters(*te, "chunked")) return chunksEnd(body);
  auto length = header(lines, "Content-Length");
  if (!length) return true;
  uint64_t want = std::strtoull(std::string(*length).c_str(), nullptr, 10);
  return body.size() >= want;
}

Conn::~Conn() { platform::closeSocket(sock); }

void Conn::readAhead(size_t cap, SteadyTime now) {
  char buf[4096];
  while (!closed && pending().size() < cap) {
    int64_t n = platform::socketRecvNow(sock, buf, std::min(sizeof buf, cap - pending().size()));
    if (n == platform::kNothingYet) return;
    if (n <= 0) {
      closed = true;
      return;
    }
    in.append(buf, static_cast<size_t>(n));
    since = now;
  }
}

void Conn::dropTaken() {
  in.erase(0, taken);
  taken = 0;
  // An idle connection keeps no buffer: a flood of them costs little.
  if (in.empty()) std::string().swap(in);
}

ConnPark::ConnPark(ParkLimits limits, std::function<void(std::shared_ptr<Conn>)> handOver)
    : limits_(limits), handOver_(std::move(handOver)) {}

ConnPark::~ConnPark() { stop(); }

void ConnPark::start() { thread_ = std::thread([this] { loop(); }); }

void ConnPark::park(std::shared_ptr<Conn> c) {
  c->since = std::chrono::steady_clock::now();
  {
    base::MutexLock l(mu_);
    if (stopped_) return;  // closed here, as the last owner lets go
    arriving_.push_back(std::move(c));
    ++count_;
  }
  poller_.wake();
}

void ConnPark::stop() {
  {
    base::MutexLock l(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  poller_.wake();
  if (thread_.joinable()) thread_.join();
  base::MutexLock l(mu_);
  arriving_.clear();
  count_ = 0;
}

size_t ConnPark::parked() {
  base::MutexLock l(mu_);
  return count_;
}

void ConnPark::loop() {
  std::unordered_map<int64_t, std::shared_ptr<Conn>> conns;  // by socket
  std::vector<int64_t> ready;
  std::vector<std::shared_ptr<Conn>> serveNow;
  auto deadline = [&](const Conn& c) { return c.since + (c.pending().empty() ? limits_.idle : limits_.read); };
  for (;;) {
    size_t gone = 0;
    {
      base::MutexLock l(mu_);
      if (stopped_) break;
      for (auto& c : arriving_) {
        // One the poller cannot take is closed as it goes.
        if (poller_.add(c->sock))
          conns.emplace(c->sock, std::move(c));
        else
          ++gone;
      }
      arriving_.clear();
    }
    SteadyTime now = std::chrono::steady_clock::now();
    int timeoutMs = -1;
    for (const auto& [sock, c] : conns) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline(*c) - now).count();
      left = std::max<int64_t>(left, 0);
      if (timeoutMs < 0 || left < timeoutMs) timeoutMs = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    // A wait that fails (it should not) is not retried at full speed.
    if (poller_.wait(ready, timeoutMs) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = std::chrono::steady_clock::now();
    auto leave = [&](auto it, bool serve) {
      poller_.remove(it->first);
      if (serve) serveNow.push_back(std::move(it->second));
      ++gone;
      return conns.erase(it);
    };
    // A connection was parked because it was not ready: only new bytes (or
    // a close) can make it so.
    for (int64_t sock : ready) {
      auto it = conns.find(sock);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      c.readAhead(limits_.readAhead, now);
      if (c.closed && c.pending().empty())
        leave(it, false);  // closed between requests: nothing to answer
      else if (c.ready(limits_.readAhead))
        leave(it, true);
    }
    // Idle too long: closed without a word. In the middle of a request: the
    // server answers what it has, as after its own read time-out.
    for (auto it = conns.begin(); it != conns.end();) {
      Conn& c = *it->second;
      if (now < deadline(c)) {
        ++it;
      } else if (c.pending().empty()) {
        it = leave(it, false);
      } else {
        c.timedOut = true;
        it = leave(it, true);
      }
    }
    // Counted out before they are handed over: one a worker has may be
    // parked again at once.
    if (gone > 0) {
      base::MutexLock l(mu_);
      count_ -= gone;
    }
    for (auto& c : serveNow) handOver_(std::move(c));
    serveNow.clear();
  }
  // Stopped: every connection still here is closed as `conns` goes.
  for (const auto& [sock, c] : conns) poller_.remove(sock);
}

}  // namespace nerio::engine
