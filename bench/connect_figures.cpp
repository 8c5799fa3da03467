// Connect figures.
//  1. Connect time of the real engine from "/api/connect" to "connected",
//     with the real core and a live VLESS server on loopback:
//     median of 10 against its floor, the waits the sequence prescribes
//     (the port wait's first 100 ms step, the 900 ms pause) plus one probe
//     round trip through the core.
//  2. The connect-time measurement of 1,000 servers, half of them silent
//     (loopback listeners whose accept queue is full, so SYNs go
//     unanswered): wall time against "measureTimeoutMs" (1500 ms) and the
//     peak thread count of the process while it runs.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "doubles/core/loopback.h"
#include "doubles/core/page_server.h"
#include "doubles/reg/reg_double.h"
#include "doubles/xray/xray_server.h"
#include "testutil/cores.h"
#include "engine/order.h"
#include "engine/state.h"
#include "platform/process.h"

using namespace nerio;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const char* kUuid = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

base::Result<base::HttpResponse> call(int port, const std::string& path, const std::string& method = "POST") {
  base::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  if (method == "POST") {
    req.body = "{}";
    req.headers = {"Content-Type: application/json"};
  }
  req.timeout = 120s;
  return base::httpDo(req);
}

int die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

int threadsNow() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

int connectFigures(const std::string& root) {
  auto page = doubles::PageServer::start();
  if (!page.ok()) return die("page server: " + page.err.str());
  auto server = doubles::VlessServer::start({.host = "127.0.0.3", .uuid = kUuid});
  if (!server.ok()) return die("VLESS server: " + server.err.str());

  std::string home = root + "/home", data = home + "/Nerio", bin = root + "/bin";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(doubles::regStandInPath(), bin + "/reg");
  testutil::installXrayCore(data + "/xray");

  engine::State st;
  st.Key = kUuid;
  chans::Node n;
  n.Tag = "Nerio-Bench";
  n.Host = server.val->host();
  n.Port = server.val->port();
  n.UUID = kUuid;
  n.Net = "raw";
  st.Nodes = {n};
  st.SyncedAt = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  spit(data + "/state.json", base::dumpJson(engine::stateToJson(st), 2));
  std::string probe = page.val->url("/page");
  spit(root + "/settings.json", base::dumpJson(base::Json{{"probeURLs", {probe, probe}}, {"coreSHA256", testutil::fileSha256(data + "/xray")}}));

  platform::ProcessSpec procSpec;
  procSpec.exe = NERIO_EXE;
  procSpec.args = {"--engine"};
  procSpec.outputFile = root + "/engine.out";
  const char* path = std::getenv("PATH");
  procSpec.extraEnv = {{"LOCALAPPDATA", home},
                   {"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
                   {"NERIO_SETTINGS", root + "/settings.json"},
                   {doubles::kRegFileEnv, root + "/registry.json"},
                   {"NERIO_NO_TUN", "1"}};
  auto proc = platform::startProcess(procSpec);
  if (!proc.ok()) return die("engine: " + proc.err.str());
  int port = 0;
  for (int i = 0; i < 1000 && port == 0; ++i) {
    std::string p = slurp(data + "/port");
    if (!p.empty() && call(std::atoi(p.c_str()), "/api/state", "GET").ok()) port = std::atoi(p.c_str());
    else std::this_thread::sleep_for(10ms);
  }
  if (port == 0) return die("the engine did not answer");

  std::vector<double> connects, probes;
  for (int i = 0; i < 10; ++i) {
    auto t0 = Steady::now();
    auto r = call(port, "/api/connect");
    double took = ms(Steady::now() - t0);
    base::Json s = r.ok() ? base::parseJson(r.val.body) : base::Json();
    if (s.value("connected", false) != true) return die("not connected: " + (r.ok() ? r.val.body : r.err.str()));
    connects.push_back(took);
    // One probe round trip through the core, as the probe makes it: a new
    // connection through the SOCKS inbound, the page, nothing kept alive.
    for (int k = 0; k < 3; ++k) {
      base::HttpRequest req;
      req.url = probe;
      req.proxy = "socks5h://127.0.0.1:10808";
      req.followRedirects = false;
      req.maxBody = 4096;
      req.timeout = 6s;
      auto p0 = Steady::now();
      if (base::httpDo(req).ok()) probes.push_back(ms(Steady::now() - p0));
    }
    // A connection left up would make the next connect's figure a no-op.
    if (auto d = call(port, "/api/disconnect"); !d.ok()) return die("disconnect: " + d.err.str());
  }
  // An engine that does not quit is killed below.
  (void)call(port, "/api/quit");
  proc.val->waitFor(10s);
  if (!proc.val->exited()) proc.val->kill();

  double med = median(connects), rtt = median(probes);
  double floor = 100 + 900 + rtt;
  std::printf("connect, /api/connect until connected (real core, one live server), 10 runs:\n");
  std::printf("  median %.1f ms (min %.1f, max %.1f)\n", med, *std::min_element(connects.begin(), connects.end()),
              *std::max_element(connects.begin(), connects.end()));
  std::printf("  floor %.1f ms = 100 ms port-wait step + 900 ms pause + %.1f ms probe round trip (median of %zu)\n",
              floor, rtt, probes.size());
  std::printf("  ratio %.3f (goal <= 1.05)\n", med / floor);
  return 0;
}

// A loopback listener whose accept queue is full: SYNs to it are dropped.
struct Silent {
  int fd = -1, port = 0;
  std::vector<int> fillers;
  Silent() {
    fd = doubles::listenTcp("127.0.0.1", 0).val;
    listen(fd, 0);
    port = doubles::localPort(fd);
    for (int i = 0; i < 8; ++i) {
      auto c = doubles::dialTcp("127.0.0.1", port, 200ms);
      if (!c.ok()) break;
      fillers.push_back(c.val);
    }
  }
  ~Silent() {
    for (int f : fillers) close(f);
    close(fd);
  }
};

int measureFigures() {
  constexpr int kServers = 1000;
  constexpr auto kTimeout = 1500ms;
  // Live servers: listeners with room for every connection in their queue.
  std::vector<int> live;
  for (int i = 0; i < 5; ++i) {
    int fd = doubles::listenTcp("127.0.0.1", 0).val;
    listen(fd, 4096);
    live.push_back(fd);
  }
  std::vector<std::unique_ptr<Silent>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(std::make_unique<Silent>());
  std::vector<chans::Node> nodes;
  for (int i = 0; i < kServers; ++i) {
    chans::Node n;
    n.Tag = "n" + std::to_string(i);
    n.Host = "127.0.0.1";
    n.Port = i % 2 ? doubles::localPort(live[static_cast<size_t>(i / 2) % live.size()])
                   : silent[static_cast<size_t>(i / 2) % silent.size()]->port;
    nodes.push_back(n);
  }

  std::vector<double> walls;
  int peak = 0, before = 0, reached = 0;
  for (int run = 0; run < 5; ++run) {
    before = threadsNow();
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::thread sampler([&] {
      while (!stop) {
        seen = std::max(seen.load(), threadsNow());
        std::this_thread::sleep_for(200us);
      }
    });
    auto t0 = Steady::now();
    auto times = engine::measure(nodes, kTimeout);
    walls.push_back(ms(Steady::now() - t0));
    stop = true;
    sampler.join();
    // The sampler is one of the threads it counted.
    peak = std::max(peak, seen.load() - 1 - before);
    reached = static_cast<int>(std::count_if(times.begin(), times.end(), [](auto t) { return t.count() > 0; }));
  }
  for (int fd : live) close(fd);
  std::printf("measure of %d servers (half silent), time-out %lld ms, 5 runs:\n", kServers,
              static_cast<long long>(kTimeout.count()));
  std::printf("  wall median %.1f ms, max %.1f ms (goal <= %lld ms)\n", median(walls),
              *std::max_element(walls.begin(), walls.end()), static_cast<long long>(kTimeout.count() + 50));
  std::printf("  reached %d of %d; threads added while measuring: %d (the caller's own thread does the work)\n",
              reached, kServers, peak);
  return 0;
}

}  // namespace

int main() {
  base::httpGlobalInit();
  std::string root = std::filesystem::temp_directory_path() / ("nerio-connect-figures-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  int rc = measureFigures();
  if (rc == 0) rc = connectFigures(root);
  std::filesystem::remove_all(root);
  return rc;
}
