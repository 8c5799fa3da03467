// Microbenchmarks of the candidate order: the connect-time measurement over
// many loopback servers (all answering, or half of them silent) and the
// memory rules over a long server list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/order.h"

using namespace nerio;
using namespace std::chrono_literals;

namespace {

// Times engine::measure against loopback listeners, then the ordering rules on made-up data with
// no network. Live and Silent each own a listener for the length of a benchmark, and the node
// lists hold their port numbers, so both must outlive the timed loop. The half-silent case also
// samples the process's thread count while measure runs. The ordering case passes one index list
// through four rules in turn, rebuilding it on each pass because the rules rearrange it.
int listenLoopback(int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one, which portOf reads back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A server that accepts and hangs up at once, so its queue never fills.
struct Live {
  int fd = listenLoopback(4096);
  // fd is declared first, so it is already listening when this thread starts.
  std::thread t{[this] {
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      close(c);
    }
  }};
  ~Live() {
    // On Linux shutdown wakes the blocked accept with an error, which ends the thread's loop; with
    // close alone, join could wait forever.
    shutdown(fd, SHUT_RDWR);
    close(fd);
    t.join();
  }
};

// A server whose accept queue is full: SYNs to it go unanswered.
struct Silent {
  int fd = listenLoopback(0);
  std::vector<int> fillers;
  Silent() {
    // On Linux a backlog of 0 still holds one finished connection, so four fillers are enough to
    // use it up. They are non-blocking because a connect to a full queue would otherwise hold up
    // the constructor.
    for (int i = 0; i < 4; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(portOf(fd)));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
    // Leaves time for the queue to fill before the first measurement.
    std::this_thread::sleep_for(50ms);
  }
  ~Silent() {
    for (int c : fillers) close(c);
    close(fd);
  }
};

int threadsNow() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

chans::Node node(int i, int port) {
  chans::Node n;
  n.Tag = "Nerio-" + std::to_string(i);
  n.Host = "127.0.0.1";
  n.Port = port;
  return n;
}

void BM_MeasureAllAnswer(benchmark::State& state) {
  Live live;
  std::vector<chans::Node> nodes;
  for (int i = 0; i < state.range(0); ++i) nodes.push_back(node(i, portOf(live.fd)));
  for (auto _ : state) benchmark::DoNotOptimize(engine::measure(nodes, 1500ms));
  state.counters["servers"] = static_cast<double>(nodes.size());
}
BENCHMARK(BM_MeasureAllAnswer)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Half the servers never answer: every call lasts the time-out (200 ms, the
// smallest the settings allow), and the thread count stays flat.
void BM_MeasureHalfSilent(benchmark::State& state) {
  Live live;
  Silent silent;
  std::vector<chans::Node> nodes;
  for (int i = 0; i < state.range(0); ++i) nodes.push_back(node(i, portOf(i % 2 ? live.fd : silent.fd)));
  int peak = 0;
  for (auto _ : state) {
    int before = threadsNow();
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::thread sampler([&] {
      while (!stop) {
        seen = std::max(seen.load(), threadsNow());
        std::this_thread::sleep_for(200us);
      }
    });
    benchmark::DoNotOptimize(engine::measure(nodes, 200ms));
    stop = true;
    sampler.join();
    // The sampler counts itself, hence the minus one: 5 threads before and 6 seen gives 0 added.
    peak = std::max(peak, seen.load() - 1 - before);
  }
  state.counters["threads_added"] = peak;
}
BENCHMARK(BM_MeasureHalfSilent)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_OrderRules(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<chans::Node> nodes;
  std::vector<base::Duration> times;
  std::map<std::string, engine::Observed> observed;
  std::map<std::string, engine::GoodHere> good;
  std::vector<std::string> reserve;
  const std::string fp = "eth0=192.168.1.0";
  const int64_t now = 1'700'000'000;
  for (int i = 0; i < n; ++i) {
    nodes.push_back(node(i, 443));
    // 7919 shares no factor with 1000, so the times are scattered over 1 to 1000 without
    // repeating: server 1 gets 920, server 2 gets 839. Every third server gets -1, outside that
    // range.
    times.push_back(i % 3 ? base::Duration((i * 7919) % 1000 + 1) : base::Duration(-1));
    if (i % 4 == 0) observed[fp + "|" + nodes.back().Tag] = {i * 1000, now - i};
    if (i % 10 == 0) reserve.push_back(nodes.back().Tag);
  }
  // With 1,000 servers this names number 500, which is also in reserve, so the last two rules both
  // concern it; with 10 it is number 5, which is not.
  good[fp] = {nodes[static_cast<size_t>(n / 2)].Tag, now};
  for (auto _ : state) {
    std::vector<int> order = engine::circularOrder(n, n / 3);
    engine::sortByLatency(order, times);
    engine::fastestFirst(order, nodes, observed, fp, now);
    engine::reserveLast(order, nodes, reserve);
    engine::lastGoodFirst(order, nodes, good, fp, 72, now);
    benchmark::DoNotOptimize(order);
  }
}
BENCHMARK(BM_OrderRules)->Arg(10)->Arg(1000);

}  // namespace
