// The loopback helpers that need nothing of the system beyond the
// functions of its own side.
#include "doubles/core/loopback.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <cstring>
#include <thread>

namespace nerio::doubles {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

namespace {

constexpr int kFirstPort = 20000;
constexpr int kLastPort = 32767;

// One generator per process, seeded apart from every other test process.
int randomPort() {
  static std::mutex mu;
  static std::mt19937 gen(std::random_device{}() ^
                          static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_int_distribution<int>(kFirstPort, kLastPort)(gen);
}

// A port handed to one test is leased for a while: a folder named after it
// in a folder shared by every test process. A port free this instant may
// be the one another test chose a moment ago and has not bound yet (its
// core is still starting); the lease keeps the two apart. Leases are
// never released, they run out.
constexpr auto kLease = std::chrono::minutes(10);

bool takeLease(int port) {
  namespace fs = std::filesystem;
  std::error_code ec;
  static const fs::path dir = fs::temp_directory_path(ec) / "nerio-test-ports";
  fs::create_directories(dir, ec);
  const fs::path lease = dir / std::to_string(port);
  if (fs::create_directory(lease, ec)) return true;
  if (ec) return true;  // no shared folder: do without leases
  auto age = fs::file_time_type::clock::now() - fs::last_write_time(lease, ec);
  if (ec || age < kLease) return false;
  // An old lease: renew it; if two processes race here, one loses the
  // remove or the create and draws again.
  return fs::remove(lease, ec) && fs::create_directory(lease, ec);
}

// A listener on a free, newly leased port of the range, or none after many
// tries.
Socket listenInRange(const std::string& host) {
  for (int i = 0; i < 200; ++i) {
    int port = randomPort();
    auto l = listenTcp(host, port);
    if (!l.ok()) continue;
    if (takeLease(port)) return l.val;
    closeSocket(l.val);
  }
  return kNoSocket;
}

}  // namespace

int freePort(const std::string& host) {
  Socket s = listenInRange(host);
  if (s == kNoSocket) return 0;
  int port = localPort(s);
  closeSocket(s);
  return port;
}

std::vector<int> freePorts(int n, const std::string& host) {
  // Holding every listener until all are chosen keeps the ports distinct.
  std::vector<Socket> socks;
  std::vector<int> ports;
  for (int i = 0; i < n; ++i) {
    Socket s = listenInRange(host);
    ports.push_back(s == kNoSocket ? 0 : localPort(s));
    if (s != kNoSocket) socks.push_back(s);
  }
  for (Socket s : socks) closeSocket(s);
  return ports;
}

bool waitForPort(const std::string& host, int port, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto d = dialTcp(host, port, std::min(left, std::chrono::milliseconds(300)));
    if (d.ok()) {
      closeSocket(d.val);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Listener::Listener(const std::string& host, int backlog) {
  auto l = listenTcp(host, 0, backlog);
  if (!l.ok()) return;
  sock_ = l.val;
  port_ = localPort(sock_);
}

Listener::~Listener() {
  if (sock_ != kNoSocket) closeSocket(sock_);
}

FullListener::FullListener(const std::string& host) {
  // The queue is made small from the start: Windows keeps the first
  // backlog through a second listen().
  auto l = listenTcp(host, 0, 0);
  if (!l.ok()) return;
  sock_ = l.val;
  port_ = localPort(sock_);
  constexpr auto kTry = std::chrono::milliseconds(200);
  for (int i = 0; i < 8; ++i) {
    auto start = Clock::now();
    auto c = dialTcp(host, port_, kTry);
    if (c.ok()) {
      fillers_.push_back(c.val);
      continue;
    }
    // A refusal comes back at once; an attempt nobody answers lasts its
    // whole limit.
    silent_ = !fillers_.empty() && Clock::now() - start >= kTry / 2;
    break;
  }
}

FullListener::~FullListener() {
  for (Socket s : fillers_) closeSocket(s);
  if (sock_ != kNoSocket) closeSocket(sock_);
}

}  // namespace nerio::doubles
