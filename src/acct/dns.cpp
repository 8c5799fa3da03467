/*
 * Resolves host names through c-ares, asking the configured DNS server or, when that cannot be
 * used, the computer's own. resolveHostOn answers IP literals without a query; for other names it
 * opens a channel for that one lookup, starts it and lets drive serve the channel's sockets and
 * timers until the deadline. The callback onAddrInfo leaves the outcome in a Lookup on
 * resolveHostOn's stack, which therefore has to outlive the channel. The status found there
 * becomes either the addresses or an error text.
 */
#include "acct/dns.h"

#include <ares.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/ip.h"
#include "base/settings.h"
#include "base/strings.h"
#include "platform/sock.h"

namespace nerio::acct {

namespace {

using Clock = std::chrono::steady_clock;

void libraryInit() {
  // Channels need the library initialised first; call_once also makes concurrent first lookups
  // wait until that is done.
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// "IP:port", "IP", "[v6]:port", "v6" → IP and port (53 when absent).
bool parseResolver(const std::string& text, std::string& ip, int& port) {
  std::string s = base::trim(text);
  port = 53;
  if (base::startsWith(s, "[")) {
    size_t close = s.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:5353" `close` is 4, so the address is "::1" and the rest ":5353". An empty rest
    // keeps port 53.
    ip = s.substr(1, close - 1);
    std::string rest = s.substr(close + 1);
    if (!rest.empty()) {
      long long p = 0;
      if (rest[0] != ':' || !base::parseInt64(rest.substr(1), p) || p < 1 || p > 65535) return false;
      port = static_cast<int>(p);
    }
  } else if (std::count(s.begin(), s.end(), ':') == 1) {
    // Exactly one colon means an IPv4 address with a port. A bare IPv6 address has at least two
    // and falls to the last branch, with port 53.
    size_t colon = s.find(':');
    ip = s.substr(0, colon);
    long long p = 0;
    if (!base::parseInt64(s.substr(colon + 1), p) || p < 1 || p > 65535) return false;
    port = static_cast<int>(p);
  } else {
    ip = s;
  }
  // Host names are refused here. `ip` and `port` may already be written when the result is false,
  // so callers must check it first.
  return base::isIPLiteral(ip);
}

// The c-ares server list for the stub: the configured resolver, or ""
// (the computer's configuration) when no UDP socket to it can be opened.
// UDP "connecting" sends nothing and never waits, so it needs no time
// limit of its own.
std::string upstreamCsv() {
  std::string ip;
  int port = 53;
  if (!parseResolver(base::settings().dnsResolver, ip, port)) return "";
  if (platform::probeUdp(ip, port)) return "";
  // An IPv6 address needs the brackets, or its last group could not be told from the port.
  return ip.find(':') != std::string::npos ? base::format("[%s]:%d", ip, port) : base::format("%s:%d", ip, port);
}

struct Lookup {
  bool done = false;
  // Until the callback stores another status, the lookup counts as cancelled, which resolveHostOn
  // reports as a time-out.
  int status = ARES_ECANCELLED;
  std::vector<std::string> addrs;
};

void onAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* q = static_cast<Lookup*>(arg);
  q->done = true;
  q->status = status;
  if (status == ARES_SUCCESS && res) {
    for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
      std::string a = n->ai_addr ? platform::socketAddressIP(n->ai_addr) : "";
      if (a.empty()) continue;
      // Drops repeated addresses and keeps the order c-ares gave.
      if (std::find(q->addrs.begin(), q->addrs.end(), a) == q->addrs.end()) q->addrs.push_back(a);
    }
  }
  // The callback owns the result and must free it; the addresses were copied into strings above.
  if (res) ares_freeaddrinfo(res);
}

// Runs the channel until the lookup ends or the deadline passes.
void drive(ares_channel ch, Lookup& q, Clock::time_point deadline) {
  // Tested before the first wait, because c-ares may call back from within ares_getaddrinfo
  // itself.
  while (!q.done) {
    auto now = Clock::now();
    if (now >= deadline) {
      ares_cancel(ch);  // calls onAddrInfo with ARES_ECANCELLED
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<platform::SocketWait> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      platform::SocketWait w;
      w.sock = static_cast<int64_t>(socks[i]);
      w.read = ARES_GETSOCK_READABLE(mask, i);
      w.write = ARES_GETSOCK_WRITABLE(mask, i);
      if (w.read || w.write) fds.push_back(w);
    }
    int n = static_cast<int>(fds.size());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The time left caps the wait: 2500 ms becomes 2 s and 500000 µs. ares_timeout returns this or
    // the channel's next timer, whichever is sooner.
    timeval maxtv{static_cast<long>(left.count() / 1000), static_cast<long>((left.count() % 1000) * 1000)};
    timeval tv{};
    timeval* t = ares_timeout(ch, &maxtv, &tv);
    int waitMs = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
    // A remainder below one millisecond rounds to 0, which would make the loop spin.
    if (waitMs < 1) waitMs = 1;
    if (n == 0) {
      // Nothing to wait on: let c-ares run its timers.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(waitMs, 10)));
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    // Nothing became ready: the call without sockets lets c-ares handle its expired tries and send
    // again.
    if (platform::waitSockets(fds, waitMs) <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const auto& f : fds) {
      auto s = static_cast<ares_socket_t>(f.sock);
      // A failed socket is passed for both reading and writing, so that c-ares meets the error
      // itself.
      ares_socket_t r = f.readable || f.failed ? s : ARES_SOCKET_BAD;
      ares_socket_t w = f.writable || f.failed ? s : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(ch, r, w);
    }
  }
}

}  // namespace

std::string dnsUpstream() { return upstreamCsv(); }

base::Result<std::vector<std::string>> resolveHost(const std::string& host, std::chrono::milliseconds limit) {
  return resolveHostOn(host, upstreamCsv(), limit);
}

base::Result<std::vector<std::string>> resolveHostOn(const std::string& host, const std::string& upstream,
                                                     std::chrono::milliseconds limit, bool* answeredNotFound) {
  // Cleared first, so the early returns below leave it false; it turns true only when the lookup
  // ended with no such host or no addresses.
  if (answeredNotFound) *answeredNotFound = false;
  base::Result<std::vector<std::string>> r;
  if (base::isIPLiteral(host)) {
    r.val.push_back(host);
    return r;
  }
  libraryInit();
  auto deadline = Clock::now() + limit;
  std::string on = upstream.empty() ? "the system's DNS server" : upstream;
  // Digits and dots that are not an address name no host (no top-level
  // domain is all digits), and c-ares would take some of them for an
  // address by looser rules of its own ("010.0.0.1"): none is asked.
  if (host.find_first_not_of("0123456789.") == std::string::npos) {
    r.err = base::Error::make(base::format("lookup %s on %s: no such host", host, on));
    return r;
  }

  ares_options opts{};
  char lookups[] = "b";  // DNS only: never the hosts file
  opts.lookups = lookups;
  opts.flags = ARES_FLAG_NOSEARCH;
  opts.timeout = 2000;  // per try, in milliseconds
  opts.tries = 3;
  ares_channel ch = nullptr;
  // The mask names the fields c-ares reads from `opts`; a field set without its flag is ignored.
  int rc = ares_init_options(&ch, &opts, ARES_OPT_LOOKUPS | ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (rc != ARES_SUCCESS) {
    r.err = base::Error::make(base::format("lookup %s: %s", host, ares_strerror(rc)));
    return r;
  }
  // Skipped for an empty `upstream`, which leaves the channel on the servers of the system's
  // configuration.
  if (!upstream.empty() && (rc = ares_set_servers_ports_csv(ch, upstream.c_str())) != ARES_SUCCESS) {
    ares_destroy(ch);
    r.err = base::Error::make(base::format("lookup %s on %s: %s", host, on, ares_strerror(rc)));
    return r;
  }
  Lookup q;
  ares_addrinfo_hints hints{};
  // Asks for IPv4 and IPv6 alike, so the list may mix both.
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, onAddrInfo, &q);
  drive(ch, q, deadline);
  // Comes before `q` goes out of scope, since the channel holds a pointer to it.
  ares_destroy(ch);
  if (q.status == ARES_ECANCELLED) {
    r.err = base::Error::make(base::format("lookup %s on %s: i/o timeout", host, on));
  } else if (q.status != ARES_SUCCESS) {
    // ARES_ENODATA means the name exists but has no address of the kind asked for; it counts as
    // not found too. Other failures, such as a refused query, leave the flag false.
    bool notFound = q.status == ARES_ENOTFOUND || q.status == ARES_ENODATA;
    if (answeredNotFound) *answeredNotFound = notFound;
    const char* why = notFound ? "no such host" : ares_strerror(q.status);
    r.err = base::Error::make(base::format("lookup %s on %s: %s", host, on, why));
  } else if (q.addrs.empty()) {
    if (answeredNotFound) *answeredNotFound = true;
    r.err = base::Error::make(base::format("lookup %s on %s: no such host", host, on));
  } else {
    r.val = std::move(q.addrs);
  }
  return r;
}

}  // namespace nerio::acct
