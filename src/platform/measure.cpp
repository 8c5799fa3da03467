// Connect-time measurement of many servers at once: every connection is a
// non-blocking socket, and one wait on the calling thread covers all of
// them, so a thousand servers cost a thousand sockets, not a thousand
// threads. The system's side is in connect_native.h.
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/connect_native.h"
#include "platform/measure.h"
#include "platform/sock.h"

namespace nerio::platform {

namespace {

using Steady = std::chrono::steady_clock;

// getaddrinfo blocks, and names are few (a server list shares a handful of
// host names), so a small pool is enough and keeps the thread count flat.
constexpr size_t kResolverThreads = 4;

using native::Addr;

// Names resolved by helper threads. Shared with them: a helper still inside
// the system's resolver when the measurement ends drops its answer here
// instead of writing into memory that is gone.
struct Resolver {
  std::mutex m;
  std::deque<std::string> queue;
  std::vector<std::pair<std::string, std::vector<Addr>>> answers;
  bool abandoned = false;
  native::Waker waker;
};

void resolveLoop(const std::shared_ptr<Resolver>& r) {
  for (;;) {
    std::string name;
    {
      std::lock_guard<std::mutex> l(r->m);
      if (r->abandoned || r->queue.empty()) return;
      name = std::move(r->queue.front());
      r->queue.pop_front();
    }
    std::vector<Addr> addrs = native::lookup(name);
    {
      std::lock_guard<std::mutex> l(r->m);
      if (r->abandoned) return;
      r->answers.emplace_back(std::move(name), std::move(addrs));
    }
    r->waker.wake();
  }
}

// Resolving: its name is being looked up. Deferred: its address is known
// but no connect runs yet (at the start, or while descriptors ran out).
enum class Phase { Resolving, Deferred, Connecting, Done };

struct Conn {
  Phase phase = Phase::Done;
  // Each connection's time runs from its own first connect (a name's from
  // the call's start: its lookup is part of reaching it), so the ones
  // started last are not slowed by the starting of the others.
  std::optional<Steady::time_point> start;
  uint16_t port = 0;
  std::vector<Addr> addrs;
  size_t next = 0;  // the next address to try
  int64_t fd = native::kNoSocket;
};

class Measurement {
 public:
  Measurement(const std::vector<ConnectTarget>& targets, std::chrono::milliseconds timeout)
      : start_(Steady::now()), deadline_(start_ + timeout), conns_(targets.size()),
        out_(targets.size(), std::chrono::nanoseconds(-1)) {
    std::map<std::string, std::vector<size_t>> names;
    for (size_t i = 0; i < targets.size(); ++i) {
      const ConnectTarget& t = targets[i];
      if (t.port < 1 || t.port > 65535 || t.host.empty() || timeout.count() <= 0) continue;
      Conn& c = conns_[i];
      c.port = static_cast<uint16_t>(t.port);
      Addr a;
      if (native::literal(t.host, c.port, a)) {
        c.addrs.push_back(a);
        c.phase = Phase::Deferred;
      } else {
        c.phase = Phase::Resolving;
        c.start = start_;
        names[t.host].push_back(i);
      }
    }
    if (!names.empty()) startResolver(names);
    for (size_t i = 0; i < conns_.size(); ++i)
      if (conns_[i].phase == Phase::Deferred) startNext(i);
  }

  ~Measurement() {
    for (Conn& c : conns_)
      if (c.fd != native::kNoSocket) native::closeSocket(c.fd);
    if (resolver_) {
      std::lock_guard<std::mutex> l(resolver_->m);
      resolver_->abandoned = true;
    }
  }

  std::vector<std::chrono::nanoseconds> run() {
    std::vector<SocketWait> fds;
    std::vector<size_t> owner;
    for (;;) {
      retryDeferred();
      fds.clear();
      owner.clear();
      bool waitingNames = false;
      for (size_t i = 0; i < conns_.size(); ++i) {
        const Conn& c = conns_[i];
        if (c.phase == Phase::Connecting) {
          SocketWait w;
          w.sock = c.fd;
          w.write = true;
          fds.push_back(w);
          owner.push_back(i);
        }
        waitingNames |= c.phase == Phase::Resolving;
      }
      if (waitingNames) {
        SocketWait w;
        w.sock = resolver_->waker.readSide();
        w.read = true;
        fds.push_back(w);
      }
      // Nothing left to wait for: connections still deferred for want of a
      // descriptor could only start once another one closes.
      if (fds.empty()) break;
      auto left = deadline_ - Steady::now();
      if (left <= Steady::duration::zero()) break;
      // Rounded up, so the wait never ends just before the deadline only to
      // spin through a zero-length wait.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      int n = waitSockets(fds, static_cast<int>(std::min<long long>(ms, 1 << 30)));
      if (n < 0) break;
      for (size_t k = 0; k < owner.size(); ++k)
        if (fds[k].writable || fds[k].failed || fds[k].readable) finishConnect(owner[k]);
      const SocketWait& wake = fds.back();
      if (waitingNames && (wake.readable || wake.failed)) takeAnswers();
    }
    return out_;
  }

 private:
  void startResolver(const std::map<std::string, std::vector<size_t>>& names) {
    auto r = std::make_shared<Resolver>();
    if (!r->waker.ok()) {
      failNames(names);
      return;
    }
    for (const auto& [name, idx] : names) r->queue.push_back(name);
    size_t started = 0;
    for (size_t k = 0; k < std::min(kResolverThreads, names.size()); ++k) {
      try {
        // Nobody joins a helper: the system's resolver cannot be
        // interrupted, so a measurement that ends first abandons it, and
        // it ends by itself on the next look at the shared record.
        std::thread([r] { resolveLoop(r); }).detach();
        ++started;
      } catch (...) {
        break;
      }
    }
    if (started == 0) {
      failNames(names);
      return;
    }
    resolver_ = r;
    waiting_ = names;
  }

  void failNames(const std::map<std::string, std::vector<size_t>>& names) {
    for (const auto& [name, idx] : names)
      for (size_t i : idx) conns_[i].phase = Phase::Done;
  }

  void takeAnswers() {
    resolver_->waker.drain();
    std::vector<std::pair<std::string, std::vector<Addr>>> answers;
    {
      std::lock_guard<std::mutex> l(resolver_->m);
      answers.swap(resolver_->answers);
    }
    for (auto& [name, addrs] : answers) {
      auto it = waiting_.find(name);
      if (it == waiting_.end()) continue;
      for (size_t i : it->second) {
        Conn& c = conns_[i];
        c.addrs = addrs;
        for (Addr& a : c.addrs) native::setPort(a, c.port);
        startNext(i);
      }
      waiting_.erase(it);
    }
  }

  // Starts a connect to the next address of `i`; records a failure when
  // none is left.
  void startNext(size_t i) {
    Conn& c = conns_[i];
    while (c.next < c.addrs.size()) {
      const Addr& a = c.addrs[c.next];
      bool exhausted = false;
      int64_t fd = native::openStream(a, exhausted);
      if (fd == native::kNoSocket) {
        if (exhausted) {
          c.phase = Phase::Deferred;
          return;
        }
        ++c.next;
        continue;
      }
      ++c.next;
      if (!c.start) c.start = Steady::now();
      native::Connect how = native::startConnect(fd, a);
      if (how == native::Connect::Done) {
        native::closeSocket(fd);
        succeed(i);
        return;
      }
      if (how == native::Connect::Pending) {
        c.fd = fd;
        c.phase = Phase::Connecting;
        return;
      }
      native::closeSocket(fd);
    }
    c.phase = Phase::Done;
  }

  void finishConnect(size_t i) {
    Conn& c = conns_[i];
    int soerr = native::connectError(c.fd);
    native::closeSocket(c.fd);
    c.fd = native::kNoSocket;
    freed_ = true;
    if (soerr == 0) succeed(i);
    else startNext(i);
  }

  void succeed(size_t i) {
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - conns_[i].start.value_or(start_));
    out_[i] = std::max(d, std::chrono::nanoseconds(1));
    conns_[i].phase = Phase::Done;
  }

  // Connections that found no free descriptor start once others closed.
  void retryDeferred() {
    if (!freed_ && !first_) return;
    first_ = false;
    freed_ = false;
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (conns_[i].phase != Phase::Deferred) continue;
      startNext(i);
      if (conns_[i].phase == Phase::Deferred) break;  // still none free
    }
  }

  Steady::time_point start_, deadline_;
  std::vector<Conn> conns_;
  std::vector<std::chrono::nanoseconds> out_;
  std::shared_ptr<Resolver> resolver_;
  std::map<std::string, std::vector<size_t>> waiting_;
  bool freed_ = false;
  bool first_ = true;
};

}  // namespace

std::vector<std::chrono::nanoseconds> measureConnects(const std::vector<ConnectTarget>& targets,
                                                      std::chrono::milliseconds timeout) {
  Measurement m(targets, timeout);
  return m.run();
}

}  // namespace nerio::platform
