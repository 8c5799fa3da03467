// The loopback helpers that need nothing of the system beyond the
// functions of its own side.
#include "doubles/core/loopback.h"

#include <algorithm>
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

int freePort(const std::string& host) {
  auto l = listenTcp(host, 0);
  if (!l.ok()) return 0;
  int port = localPort(l.val);
  closeSocket(l.val);
  return port;
}

std::vector<int> freePorts(int n, const std::string& host) {
  // Holding every listener until all are chosen keeps the ports distinct.
  std::vector<Socket> socks;
  std::vector<int> ports;
  for (int i = 0; i < n; ++i) {
    auto l = listenTcp(host, 0);
    ports.push_back(l.ok() ? localPort(l.val) : 0);
    if (l.ok()) socks.push_back(l.val);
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
