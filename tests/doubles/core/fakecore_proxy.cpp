// The stand-in core's servers: SOCKS5 and HTTP proxy inbounds, the relay
// with its fault modes, and the metrics listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "doubles/core/fakecore_internal.h"
#include "doubles/core/loopback.h"

namespace nerio::fakecore {

namespace {

using Clock = std::chrono::steady_clock;
// The relay stops reading a side once this much waits to be sent on. The check comes before a read
// of up to 16 KiB, so a buffer can grow to just under 80 KiB.
constexpr size_t kBuf = 64 * 1024;
constexpr size_t kMaxHead = 64 * 1024;

void setBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// A client that says nothing must not hold a thread forever.
void setReadTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Loops because TCP may hand over a request in pieces. End of stream, an error and the read
// timeout all give false; n of 0 gives true without touching the socket.
bool readExact(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads up to the end of an HTTP head. `head` gets the head without its
// final blank line, `rest` whatever followed it.
bool readHead(int fd, std::string& head, std::string& rest) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    // The whole buffer is searched again after each read, so a blank line split between two reads
    // is still found. Searching before the size check accepts a head that ends in the last chunk,
    // even a little past kMaxHead.
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = buf.substr(0, end);
      rest = buf.substr(end + 4);
      return true;
    }
    if (buf.size() > kMaxHead) return false;
    ssize_t r = recv(fd, chunk, sizeof chunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf.append(chunk, static_cast<size_t>(r));
  }
}

// Splits "host:port" or "[v6]:port"; false when malformed.
bool splitHostPort(const std::string& s, int defaultPort, std::string& host, int& port) {
  // A default of 0 means the port is required: "nohostport" leaves portText empty and port 0, and
  // is turned down below.
  port = defaultPort;
  std::string portText;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos) return false;
    host = s.substr(1, close - 1);
    std::string tail = s.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return false;
      portText = tail.substr(1);
    }
  } else {
    auto colon = s.rfind(':');
    // Only a lone colon separates a port. "localhost:8080" gives localhost and 8080, while a bare
    // "::1" has several colons and is taken whole as the host.
    if (colon != std::string::npos && s.find(':') == colon) {
      host = s.substr(0, colon);
      portText = s.substr(colon + 1);
    } else {
      host = s;
    }
  }
  if (!portText.empty() || (port == 0)) {
    long long p = 0;
    if (!base::parseInt64(portText, p) || p < 1 || p > 65535) return false;
    port = static_cast<int>(p);
  }
  return !host.empty();
}

// Moves bytes between the client `c` and the destination `d` until both
// directions have ended, applying the fault modes. `up` is sent to the
// destination first and counted as uplink.
void relay(int c, int d, Counter* ctr, Faults f, std::string up) {
  // With blocking sockets, a send to a slow reader would hold up the opposite direction too.
  setBlocking(c, false);
  setBlocking(d, false);
  std::string down;
  bool cEof = false, dEof = false, upShut = false, downShut = false;
  // A limit of 0 freezes from the start and a negative one does not freeze at all.
  bool frozen = f.freezeAfter == 0;
  // `moved` counts what is read here from both sides, for the throttle; `fromDest` counts the
  // downlink alone, for the freeze.
  long long moved = 0, fromDest = 0;
  auto start = Clock::now();
  char buf[16 * 1024];
  for (;;) {
    // End of stream is passed on as a half-close, and only once the buffer has drained; sooner
    // would cut off its tail. The other direction goes on.
    if (cEof && up.empty() && !upShut) {
      shutdown(d, SHUT_WR);
      upShut = true;
    }
    // A frozen connection is not shut towards the client, which sees silence instead of an end.
    if (dEof && down.empty() && !downShut && !frozen) {
      shutdown(c, SHUT_WR);
      downShut = true;
    }
    // Once frozen, the client's hang-up is what normally ends the loop, since the destination is
    // no longer read.
    if ((upShut && downShut) || (frozen && cEof && down.empty())) break;

    long long budget = LLONG_MAX;
    int timeout = -1;
    if (f.throttle > 0) {
      double el = std::chrono::duration<double>(Clock::now() - start).count();
      budget = static_cast<long long>(f.throttle * el) - moved;
      // Sleeps until at least one more byte is allowed. With a throttle of 40000, one second gone
      // and 40400 bytes moved, the budget is -400 and the wait is 1000 * 401 / 40000 = 10 ms, plus
      // 1 for rounding down.
      if (budget <= 0) timeout = static_cast<int>(1000.0 * (moved + 1 - f.throttle * el) / f.throttle) + 1;
    }
    // A frozen relay still reads the client, whatever the budget, because that is how it learns of
    // the hang-up. The bytes are thrown away below.
    bool readC = !cEof && (frozen || (up.size() < kBuf && budget > 0));
    bool readD = !dEof && !frozen && down.size() < kBuf && budget > 0;
    // POLLOUT is asked for only when bytes are waiting; a socket with room to send would otherwise
    // wake each poll at once.
    short ce = static_cast<short>((readC ? POLLIN : 0) | (down.empty() ? 0 : POLLOUT));
    short de = static_cast<short>((readD ? POLLIN : 0) | (up.empty() ? 0 : POLLOUT));
    // A socket we wait on for nothing is left out: its hang-up would wake
    // every poll.
    pollfd p[2] = {{ce ? c : -1, ce, 0}, {de ? d : -1, de, 0}};
    int n = poll(p, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if ((p[0].revents | p[1].revents) & (POLLNVAL | POLLERR)) break;

    // A hang-up is read as well, so that recv returns 0 and sets the end flag.
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR) && readC) {
      size_t want = sizeof buf;
      if (!frozen && budget < static_cast<long long>(want)) want = static_cast<size_t>(budget);
      ssize_t r = recv(c, buf, want, 0);
      if (r == 0) cEof = true;
      else if (r < 0 && errno != EAGAIN && errno != EINTR) break;
      else if (r > 0 && !frozen) {
        up.append(buf, static_cast<size_t>(r));
        moved += r;
      }
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR) && readD) {
      size_t want = sizeof buf;
      if (budget < static_cast<long long>(want)) want = static_cast<size_t>(budget);
      // Caps the read so that the downlink stops at the exact byte: with a limit of 1000 and 400
      // received, at most 600 more are taken.
      if (f.freezeAfter > 0 && f.freezeAfter - fromDest < static_cast<long long>(want))
        want = static_cast<size_t>(f.freezeAfter - fromDest);
      ssize_t r = recv(d, buf, want, 0);
      if (r == 0) dEof = true;
      else if (r < 0 && errno != EAGAIN && errno != EINTR) break;
      else if (r > 0) {
        down.append(buf, static_cast<size_t>(r));
        moved += r;
        fromDest += r;
        // Downlink is counted on arrival, before the client gets the bytes, so a client that has
        // its whole answer finds it already counted. Uplink is counted once the destination's
        // socket has accepted it.
        ctr->down += r;
        if (f.freezeAfter >= 0 && fromDest >= f.freezeAfter) frozen = true;
      }
    }
    if (p[1].revents & POLLOUT && !up.empty()) {
      ssize_t w = send(d, up.data(), up.size(), MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN && errno != EINTR) break;
      if (w > 0) {
        // A send may take only part of the buffer; the rest waits for the next POLLOUT.
        up.erase(0, static_cast<size_t>(w));
        ctr->up += w;
      }
    }
    if (p[0].revents & POLLOUT && !down.empty()) {
      ssize_t w = send(c, down.data(), down.size(), MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN && errno != EINTR) break;
      if (w > 0) down.erase(0, static_cast<size_t>(w));
    }
  }
  // The relay owns both sockets, and each way out of the loop ends here.
  close(c);
  close(d);
}

// Routes, dials and relays one client connection; closes it on failure.
void carry(Core& core, int c, const std::string& inboundTag, const std::string& host, int port, std::string up) {
  const Outbound* ob = route(core.cfg, inboundTag, host, port);
  std::string dest = doubles::joinHostPort(host, port);
  // Refuses when no outbound was picked, and for kinds such as blackhole or dns that are neither
  // freedom nor backed by a vnext server.
  if (!ob || (ob->protocol != "freedom" && !ob->hasVnext)) {
    logLine(core, "[Info] app/dispatcher: " + dest + " dropped by outbound [" + (ob ? ob->tag : "") + "]");
    close(c);
    return;
  }
  // This dial only decides whether the connection may go on. The bytes then travel straight to the
  // destination dialled below, not through that server.
  if (ob->hasVnext) {
    if (base::Error e = dialServer(*ob)) {
      logLine(core, "[Warning] app/proxyman/outbound: failed to process outbound traffic > proxy/vless/outbound: "
                    "failed to find an available destination > " + e.str() + " [" + ob->tag + "]");
      close(c);
      return;
    }
  }
  auto d = doubles::dialTcp(host, port, std::chrono::seconds(5));
  if (!d.ok()) {
    logLine(core, "[Warning] app/proxyman/outbound: failed to process outbound traffic > " + d.err.str());
    close(c);
    return;
  }
  // Lifts the time limit set for the handshake; a relayed connection may stay idle.
  setReadTimeout(c, 0);
  // Every tag was counted in at start; the map is never changed afterwards.
  static Counter untagged;
  // Looked up with find, since operator[] could insert into a map that other threads are reading.
  auto it = core.counters.find(ob->tag);
  Counter* ctr = it == core.counters.end() ? &untagged : &it->second;
  // Fault modes apply only to outbounds with a vnext server; the others get a default Faults.
  relay(c, d.val, ctr, ob->hasVnext ? core.faults : Faults{}, std::move(up));
}

// Runs the SOCKS5 handshake on a thread of its own, then hands the socket to carry, which closes
// it. Until then each failure closes it here.
void socksConn(Core& core, int c, std::string inboundTag) {
  setReadTimeout(c, 10);
  unsigned char hdr[4];
  if (!readExact(c, hdr, 2) || hdr[0] != 5) return (void)close(c);
  unsigned char methods[255];
  // The count is a single byte, so 255 slots hold any list. A count of 0 reads nothing and leaves
  // noAuth false, which is refused with 0xFF.
  if (!readExact(c, methods, hdr[1])) return (void)close(c);
  bool noAuth = false;
  for (int i = 0; i < hdr[1]; ++i) noAuth = noAuth || methods[i] == 0;
  unsigned char choice[2] = {5, static_cast<unsigned char>(noAuth ? 0x00 : 0xFF)};
  if (!doubles::sendAll(c, choice, 2) || !noAuth) return (void)close(c);
  // The four bytes are version, command, a reserved byte that is not checked, and address type.
  if (!readExact(c, hdr, 4) || hdr[0] != 5) return (void)close(c);
  std::string host;
  unsigned char addr[256];
  if (hdr[3] == 1 || hdr[3] == 4) {
    size_t n = hdr[3] == 1 ? 4 : 16;
    char text[64];
    if (!readExact(c, addr, n) || !inet_ntop(hdr[3] == 1 ? AF_INET : AF_INET6, addr, text, sizeof text))
      return (void)close(c);
    host = text;
  } else if (hdr[3] == 3) {
    unsigned char len = 0;
    if (!readExact(c, &len, 1) || len == 0 || !readExact(c, addr, len)) return (void)close(c);
    // The name is not zero-terminated, so its length is passed along.
    host.assign(reinterpret_cast<char*>(addr), len);
  } else {
    unsigned char reply[10] = {5, 8, 0, 1, 0, 0, 0, 0, 0, 0};  // address type not supported
    doubles::sendAll(c, reply, sizeof reply);
    return (void)close(c);
  }
  unsigned char pb[2];
  if (!readExact(c, pb, 2)) return (void)close(c);
  // The port comes high byte first: 0x01 0xBB gives 256 + 187 = 443.
  int port = pb[0] << 8 | pb[1];
  // Checked only after the address and port have been read, so the refusal follows a complete
  // request. Port 0 gets the same answer.
  if (hdr[1] != 1 || port == 0) {
    unsigned char reply[10] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};  // command not supported
    doubles::sendAll(c, reply, sizeof reply);
    return (void)close(c);
  }
  unsigned char ok[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Success is reported before routing and dialling, so a destination that is blocked or down
  // shows up as a closed connection, not as a SOCKS error code.
  if (!doubles::sendAll(c, ok, sizeof ok)) return (void)close(c);
  carry(core, c, inboundTag, host, port, "");
}

void badRequest(int c) {
  const char* r = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  doubles::sendAll(c, r, std::strlen(r));
  close(c);
}

// Serves one proxy request per connection. CONNECT becomes a tunnel, and an absolute http URI is
// rewritten for the origin; both end in carry.
void httpConn(Core& core, int c, std::string inboundTag) {
  setReadTimeout(c, 10);
  std::string head, rest;
  if (!readHead(c, head, rest)) return (void)close(c);
  auto lines = base::split(head, "\r\n");
  auto parts = base::split(lines[0], " ");
  if (parts.size() != 3 || !base::startsWith(parts[2], "HTTP/")) return badRequest(c);
  std::string host;
  int port = 0;
  if (parts[0] == "CONNECT") {
    if (!splitHostPort(parts[1], 0, host, port)) return badRequest(c);
    const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!doubles::sendAll(c, ok, std::strlen(ok))) return (void)close(c);
    // `rest` holds tunnel bytes the client sent along with the head; dropping them would lose the
    // start of its stream.
    return carry(core, c, inboundTag, host, port, rest);
  }
  // Only absolute URIs name a destination; "GET /path" is not a proxy request.
  const std::string& target = parts[1];
  if (base::toLowerAscii(target.substr(0, 7)) != "http://") return badRequest(c);
  auto slash = target.find('/', 7);
  std::string authority = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
  std::string path = slash == std::string::npos ? "/" : target.substr(slash);
  if (authority.find('@') != std::string::npos || !splitHostPort(authority, 80, host, port)) return badRequest(c);
  // The origin sees an ordinary request; one request per connection keeps
  // the relay a plain byte pipe.
  std::string out = parts[0] + " " + path + " " + parts[2] + "\r\n";
  // Starts at 1 because the request line has been rebuilt above. Headers about the client's own
  // connection to the proxy are dropped and replaced by one Connection: close.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string name = base::toLowerAscii(lines[i].substr(0, lines[i].find(':')));
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive")
      continue;
    out += lines[i] + "\r\n";
  }
  // `rest` is the part of the body that came with the head; the relay carries whatever follows.
  out += "Connection: close\r\n\r\n" + rest;
  carry(core, c, inboundTag, host, port, std::move(out));
}

// Counters are loaded one by one while relays may be adding to them, so the figures need not be
// from the same instant. Outbounds without a tag are left out.
std::string metricsBody(Core& core) {
  base::Json out = base::Json::object();
  for (auto& [tag, ctr] : core.counters)
    if (!tag.empty()) out[tag] = {{"uplink", ctr.up.load()}, {"downlink", ctr.down.load()}};
  base::Json doc = {{"cmdline", {"fakecore"}}, {"stats", {{"outbound", out}}}};
  return base::dumpJson(doc);
}

void metricsConn(Core& core, int c) {
  setReadTimeout(c, 10);
  std::string head, rest;
  if (!readHead(c, head, rest)) return (void)close(c);
  auto parts = base::split(base::split(head, "\r\n")[0], " ");
  std::string status = "404 Not Found", type = "text/plain", body = "404 page not found\n";
  if (parts.size() == 3 && parts[0] == "GET" && parts[1] == "/debug/vars") {
    status = "200 OK";
    type = "application/json; charset=utf-8";
    body = metricsBody(core);
  }
  std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  doubles::sendAll(c, resp.data(), resp.size());
  close(c);
}

// Gives each accepted connection a detached thread with its own copy of `handle`.
template <class Fn>
void acceptLoop(int listenFd, Fn handle) {
  for (;;) {
    int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        // Out of descriptors, the waiting connection stays queued and accept would fail again at
        // once; the pause avoids a busy loop until some close.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
    std::thread(handle, c).detach();
  }
}

}  // namespace

// Keeps no open file between calls, so threads share nothing but the path. Without a log path, or
// when the file cannot be opened, the line is dropped.
void logLine(const Core& core, const std::string& text) {
  if (core.cfg.errorLog.empty()) return;
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + text + "\n";
  // O_APPEND puts each write at the end of the file, though each call has its own descriptor.
  int fd = open(core.cfg.errorLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line, so lines of concurrent connections never interleave.
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

// The tag is copied into the handler, but the core is held by reference and must outlive the
// detached threads; main keeps it static for that.
void serveSocks(Core& core, int listenFd, std::string inboundTag) {
  acceptLoop(listenFd, [&core, inboundTag](int c) { socksConn(core, c, inboundTag); });
}

void serveHttp(Core& core, int listenFd, std::string inboundTag) {
  acceptLoop(listenFd, [&core, inboundTag](int c) { httpConn(core, c, inboundTag); });
}

void serveMetrics(Core& core, int listenFd) {
  acceptLoop(listenFd, [&core](int c) { metricsConn(core, c); });
}

}  // namespace nerio::fakecore
