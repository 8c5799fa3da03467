// Connect-time measurement of many servers at once on POSIX systems: every
// connection is a non-blocking socket, and one poll() on the calling thread
// waits for all of them, so a thousand servers cost a thousand sockets, not
// a thousand threads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/platform.h"

namespace nerio::platform {

namespace {

using Steady = std::chrono::steady_clock;

// getaddrinfo blocks, and names are few (a server list shares a handful of
// host names), so a small pool is enough and keeps the thread count flat.
constexpr size_t kResolverThreads = 4;

struct Addr {
  sockaddr_storage sa{};
  socklen_t len = 0;
};

// Names resolved by helper threads. Shared with them: a helper still inside
// getaddrinfo when the measurement ends drops its answer here instead of
// writing into memory that is gone.
struct Resolver {
  std::mutex m;
  std::deque<std::string> queue;
  std::vector<std::pair<std::string, std::vector<Addr>>> answers;
  bool abandoned = false;
  int readFd = -1;
  int writeFd = -1;
  ~Resolver() {
    if (readFd >= 0) close(readFd);
    if (writeFd >= 0) close(writeFd);
  }
};

std::vector<Addr> lookup(const std::string& name) {
  std::vector<Addr> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Addr x;
    std::memcpy(&x.sa, a->ai_addr, a->ai_addrlen);
    x.len = static_cast<socklen_t>(a->ai_addrlen);
    out.push_back(x);
  }
  freeaddrinfo(res);
  return out;
}

void resolveLoop(const std::shared_ptr<Resolver>& r) {
  for (;;) {
    std::string name;
    {
      std::lock_guard<std::mutex> l(r->m);
      if (r->abandoned || r->queue.empty()) return;
      name = std::move(r->queue.front());
      r->queue.pop_front();
    }
    std::vector<Addr> addrs = lookup(name);
    {
      std::lock_guard<std::mutex> l(r->m);
      if (r->abandoned) return;
      r->answers.emplace_back(std::move(name), std::move(addrs));
    }
    char b = 1;
    // The pipe is non-blocking: a full pipe already wakes the waiter.
    [[maybe_unused]] ssize_t n = write(r->writeFd, &b, 1);
  }
}

// A literal address (brackets around IPv6 allowed) with the port set.
bool literal(std::string host, uint16_t port, Addr& out) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.sa);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.len = sizeof(sockaddr_in);
    return true;
  }
  out = Addr{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.sa);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.len = sizeof(sockaddr_in6);
    return true;
  }
  out = Addr{};
  return false;
}

void setPort(Addr& a, uint16_t port) {
  if (a.sa.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&a.sa)->sin_port = htons(port);
  else reinterpret_cast<sockaddr_in6*>(&a.sa)->sin6_port = htons(port);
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
  int fd = -1;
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
      if (literal(t.host, c.port, a)) {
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
      if (c.fd >= 0) close(c.fd);
    if (resolver_) {
      std::lock_guard<std::mutex> l(resolver_->m);
      resolver_->abandoned = true;
    }
  }

  std::vector<std::chrono::nanoseconds> run() {
    std::vector<pollfd> fds;
    std::vector<size_t> owner;
    for (;;) {
      retryDeferred();
      fds.clear();
      owner.clear();
      bool waitingNames = false;
      for (size_t i = 0; i < conns_.size(); ++i) {
        const Conn& c = conns_[i];
        if (c.phase == Phase::Connecting) {
          fds.push_back(pollfd{c.fd, POLLOUT, 0});
          owner.push_back(i);
        }
        waitingNames |= c.phase == Phase::Resolving;
      }
      if (waitingNames) fds.push_back(pollfd{resolver_->readFd, POLLIN, 0});
      // Nothing left to wait for: connections still deferred for want of a
      // descriptor could only start once another one closes.
      if (fds.empty()) break;
      auto left = deadline_ - Steady::now();
      if (left <= Steady::duration::zero()) break;
      // Rounded up, so the wait never ends just before the deadline only to
      // spin through a zero-length wait.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(ms, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      for (size_t k = 0; k < owner.size(); ++k)
        if (fds[k].revents != 0) finishConnect(owner[k]);
      if (waitingNames && fds.back().revents != 0) takeAnswers();
    }
    return out_;
  }

 private:
  void startResolver(const std::map<std::string, std::vector<size_t>>& names) {
    auto r = std::make_shared<Resolver>();
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
      failNames(names);
      return;
    }
    r->readFd = p[0];
    r->writeFd = p[1];
    for (const auto& [name, idx] : names) r->queue.push_back(name);
    size_t started = 0;
    for (size_t k = 0; k < std::min(kResolverThreads, names.size()); ++k) {
      try {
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
    char buf[256];
    while (read(resolver_->readFd, buf, sizeof buf) > 0) {
    }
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
        for (Addr& a : c.addrs) setPort(a, c.port);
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
      int fd = socket(a.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          c.phase = Phase::Deferred;
          return;
        }
        ++c.next;
        continue;
      }
      ++c.next;
      if (!c.start) c.start = Steady::now();
      if (connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) == 0) {
        close(fd);
        succeed(i);
        return;
      }
      if (errno == EINPROGRESS) {
        c.fd = fd;
        c.phase = Phase::Connecting;
        return;
      }
      close(fd);
    }
    c.phase = Phase::Done;
  }

  void finishConnect(size_t i) {
    Conn& c = conns_[i];
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    close(c.fd);
    c.fd = -1;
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
