// Watch figures: the engine object in this process on the real clock,
// the real Xray core as its core (the stand-in core for the idle figures),
// real VLESS servers on loopback addresses of their own. The engine's
// ports are 50 above the usual ones (its trial core's 80 above), so the
// figures never meet a test's core.
//  1. Recovery: from the moment the connected server dies until a request
//     through the SOCKS inbound succeeds again, the median of N deaths at
//     random points of the tick, for a refused server and a silent one
//     (SIGSTOP), with the default tick and with a 3 s tick; each against
//     the floor that the loop's own waits prescribe for that death.
//  2. Cost while connected and idle for 60 s (loop and observer, stand-in
//     core): CPU of this process, threads and descriptors before and
//     after, and the time of one observer tick's own work.
//  3. The live channel's rate while the return from reserve tries four
//     failing candidates, against its rate without a trial.
// Usage: watch_figures [recovery|idle|trial|all] [deaths]
#include <curl/curl.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/cores.h"
#include "acct/remote.h"
#include "base/format.h"
#include "base/http.h"
#include "base/settings.h"
#include "doubles/core/fakecore.h"
#include "doubles/core/loopback.h"
#include "doubles/core/page_server.h"
#include "doubles/xray/xray_server.h"
#include "engine/app.h"
#include "engine/fingerprint.h"
#include "engine/journal.h"
#include "engine/probe.h"
#include "testutil/test_env.h"

using namespace nerio;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const char* kUuid = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
constexpr int kOff = 50;
const int kSocks = engine::kSocksPort + kOff;

void spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

double secs(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  if (n == 0) return 0;
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

void installCore(const std::string& path, const std::string& exec) {
  std::string pad;
  for (int i = 0; i < 10; ++i) pad += "# " + std::string(100000, 'x') + "\n";
  spit(path, "#!/bin/sh\nexec " + exec + " \"$@\"\n" + pad);
  chmod(path.c_str(), 0755);
  // The engine runs only the core it knows by its digest.
  testutil::trustCore(path);
}

chans::Node node(const std::string& tag, const std::string& host, int port) {
  chans::Node n;
  n.Tag = tag;
  n.Host = host;
  n.Port = port;
  n.UUID = kUuid;
  n.Net = "raw";
  return n;
}

bool fetchOK(const std::string& url, std::chrono::milliseconds limit) {
  base::HttpRequest req;
  req.url = url;
  req.proxy = base::format("socks5h://127.0.0.1:%d", kSocks);
  req.timeout = limit;
  req.followRedirects = false;
  req.maxBody = 4096;
  auto r = base::httpDo(req);
  return r.ok() && r.val.code == 200;
}

// The world the engine runs in: its folder and local pages for every probe.
struct World {
  std::string root, data;
  std::unique_ptr<doubles::PageServer> page, internet;

  int init() {
    root = std::filesystem::temp_directory_path() / ("nerio-watch-figures-" + std::to_string(getpid()));
    data = root + "/data";
    std::filesystem::create_directories(data);
    auto p = doubles::PageServer::start();
    if (!p.ok()) return die("page server: " + p.err.str());
    page = std::move(p.val);
    auto n = doubles::PageServer::start();
    if (!n.ok()) return die("page server: " + n.err.str());
    internet = std::move(n.val);
    base::Settings s = base::defaultSettings();
    s.probeURLs = {page->url("/page"), page->url("/page")};
    s.internetURLs = {internet->url("/page"), internet->url("/page")};
    std::string big = page->url("/bytes/65536");
    s.bigProbeURLs = {big, big, big};
    base::setSettings(s);
    engine::journalInit(root);
    return 0;
  }
  ~World() {
    engine::journalClose();
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

std::unique_ptr<engine::App> makeApp(World& w, std::vector<chans::Node> nodes, const std::string& remote,
                                     const std::string& coreExec) {
  installCore(w.data + "/xray", coreExec);
  // Adapter mode forbidden, the system proxy a record: the figures leave
  // the machine's own routing alone.
  static testutil::TestEnv env(nullptr, kOff);
  auto app = std::make_unique<engine::App>(w.data, w.data + "/xray", false, env);
  base::MutexLock l(app->mu);
  app->stateLocked().Key = kUuid;
  app->stateLocked().Nodes = std::move(nodes);
  app->stateLocked().Settings = remote;
  return app;
}

bool connect(engine::App& app) {
  {
    base::MutexLock l(app.mu);
    (void)app.beginActionLocked(engine::Action::Connect, "Подключаемся…");
  }
  base::Error e = app.connect();
  {
    base::MutexLock l(app.mu);
    app.endActionLocked();
  }
  return !e && app.status().connected();
}

void disconnect(engine::App& app) {
  app.disconnect();
}

int64_t selected(engine::App& app) {
  base::MutexLock l(app.mu);
  return app.stateLocked().Selected;
}

// ---- 1. Recovery ----

// What the channel's parts cost here, measured on a core of its own.
struct Costs {
  double coreStart = 0;    // startXray until the port accepts
  double probeOK = 0;      // a passing probe through the core
  double probeRefused = 0;  // a probe whose server refuses
  double internet = 0;     // internetUp
};

Costs measureCosts(World& w, doubles::VlessServer& live, const std::string& deadHost, int deadPort) {
  Costs c;
  std::vector<double> starts, oks, refused, net;
  auto app = makeApp(w, {node("Nerio-Live", live.host(), live.port()), node("Nerio-Dead", deadHost, deadPort)},
                     R"({"measureOrder":false})", "'" + doubles::corePath() + "'");
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 2; ++k) {
      chans::Node n;
      {
        base::MutexLock l(app->mu);
        n = app->stateLocked().Nodes[static_cast<size_t>(k)];
      }
      auto t0 = Steady::now();
      {
        base::MutexLock run(app->runMu);
        (void)app->startXray(n);
      }
      starts.push_back(secs(Steady::now() - t0));
      std::this_thread::sleep_for(900ms);
      t0 = Steady::now();
      bool ok = engine::probeVia(kSocks, 8s);
      (k == 0 ? oks : refused).push_back(secs(Steady::now() - t0));
      if (ok != (k == 0)) std::fprintf(stderr, "unexpected probe result %d on server %d\n", ok, k);
    }
    auto t0 = Steady::now();
    engine::internetUp();
    net.push_back(secs(Steady::now() - t0));
  }
  {
    base::MutexLock run(app->runMu);
    app->stopXray();
  }
  c.coreStart = median(starts);
  c.probeOK = median(oks);
  c.probeRefused = median(refused);
  c.internet = median(net);
  return c;
}

struct Case {
  const char* name;
  bool silent;
  int tick;  // watchdogTickSec
};

int recovery(World& w, int deaths) {
  std::vector<int> ports = doubles::freePorts(1, "127.0.0.3");
  std::vector<int> ports4 = doubles::freePorts(1, "127.0.0.4");
  const std::string hosts[2] = {"127.0.0.3", "127.0.0.4"};
  const int fixed[2] = {ports[0], ports4[0]};
  auto startServer = [&](int i) {
    auto s = doubles::VlessServer::start({.host = hosts[i], .port = fixed[i], .uuid = kUuid});
    if (!s.ok()) std::fprintf(stderr, "server %d: %s\n", i, s.err.str().c_str());
    return s.ok() ? std::move(s.val) : nullptr;
  };
  std::unique_ptr<doubles::VlessServer> servers[2] = {startServer(0), startServer(1)};
  if (!servers[0] || !servers[1]) return 1;
  int deadPort = doubles::freePort("127.0.0.5");
  Costs c = measureCosts(w, *servers[0], "127.0.0.5", deadPort);
  std::printf("recovery: parts measured here (medians of 3): core start %.3f s, passing probe %.3f s, "
              "probe of a refused server %.3f s, internetUp %.3f s\n",
              c.coreStart, c.probeOK, c.probeRefused, c.internet);

  std::mt19937 rng(20261217);
  const Case cases[] = {{"refused, tick 10 s", false, 10},
                        {"silent, tick 10 s", true, 10},
                        {"refused, tick 3 s", false, 3},
                        {"silent, tick 3 s", true, 3}};
  for (const Case& k : cases) {
    std::string remote = base::format(R"({"measureOrder":false,"watchdogTickSec":%d})", k.tick);
    auto app = makeApp(w, {node("Nerio-A", hosts[0], fixed[0]), node("Nerio-B", hosts[1], fixed[1])}, remote,
                       "'" + doubles::corePath() + "'");
    if (!connect(*app)) return die(std::string(k.name) + ": not connected");
    const auto loopStart = Steady::now();
    const auto T = std::chrono::seconds(k.tick);
    const double pf = k.silent ? 2 * 8.0 : c.probeRefused;  // two probe URLs, 8 s each when silent
    std::vector<double> took, floors, ratios;
    std::uniform_real_distribution<double> phase(0.0, 1.0);
    for (int i = 0; i < deaths; ++i) {
      int cur = static_cast<int>(selected(*app));
      // The next tick of the loop's grid at least one tick ahead, and the
      // death a random part of a tick before it.
      auto now = Steady::now();
      auto grid = loopStart + T * ((now - loopStart) / T + 2);
      double d = phase(rng) * k.tick;
      if (d < 0.05) d = 0.05;
      auto deathAt = grid - std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(d));
      std::this_thread::sleep_until(deathAt);
      auto t0 = Steady::now();
      if (k.silent)
        servers[cur]->pause();
      else
        servers[cur]->stop();
      d = secs(grid - t0);
      for (;;) {
        if (selected(*app) != cur && fetchOK(w.page->url("/page"), 300ms)) break;
        std::this_thread::sleep_for(5ms);
        if (Steady::now() - t0 > 180s) return die(std::string(k.name) + ": no recovery in 180 s");
      }
      double t = secs(Steady::now() - t0);
      // The loop's own waits: to the tick; the failed probe, the restart on
      // the first strike and its failed probe; the next tick (at once when
      // the first took longer than a tick); its failed probe, the internet
      // check, and the switch: a core start, the 900 ms pause, a probe.
      double h1 = pf + c.coreStart + pf;
      double floor = d + std::max<double>(k.tick, h1) + pf + c.internet + c.coreStart + 0.9 + c.probeOK;
      took.push_back(t);
      floors.push_back(floor);
      ratios.push_back(t / floor);
      if (k.silent)
        servers[cur]->resume();
      else
        servers[cur] = startServer(cur);
      if (!servers[cur]) return 1;
    }
    disconnect(*app);
    app.reset();
    std::printf("  %-20s median %.2f s, floor median %.2f s, ratio median %.3f (max %.3f) over %d deaths (goal <= 1.10)\n",
                k.name, median(took), median(floors), median(ratios), *std::max_element(ratios.begin(), ratios.end()),
                deaths);
    std::fflush(stdout);
  }
  return 0;
}

// ---- 2. Idle cost ----

int countDir(const char* path) {
  int n = 0;
  if (DIR* d = opendir(path)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int idle(World& w) {
  doubles::Listener server("127.0.0.3");
  auto app = makeApp(w, {node("Nerio-A", "127.0.0.3", server.port())}, R"({"measureOrder":false})",
                     "'" + doubles::fakecorePath() + "'");
  if (!connect(*app)) return die("idle: not connected");
  // Let the first ticks and the connect's own tasks settle.
  std::this_thread::sleep_for(3s);
  int threads0 = countDir("/proc/self/task"), fds0 = countDir("/proc/self/fd");
  double cpu0 = cpuSeconds();
  auto t0 = Steady::now();
  std::this_thread::sleep_for(60s);
  double cpu = cpuSeconds() - cpu0;
  double wall = secs(Steady::now() - t0);
  int threads1 = countDir("/proc/self/task"), fds1 = countDir("/proc/self/fd");

  // One observer tick's own work: the state snapshot with the settings
  // parsed, the network's fingerprint, the core's counters.
  std::vector<double> work;
  for (int i = 0; i < 200; ++i) {
    auto s0 = Steady::now();
    {
      base::MutexLock l(app->mu);
      acct::Remote r = acct::ParseRemote(app->stateLocked().Settings);
      (void)r;
    }
    std::string fp = engine::netFingerprint(engine::realEnv());
    engine::Traffic t = engine::coreTraffic(engine::kMetricsPort + kOff);
    if (!t.found) return die("idle: no counters from the core");
    work.push_back(secs(Steady::now() - s0) * 1000);
  }
  disconnect(*app);
  std::sort(work.begin(), work.end());
  std::printf("idle, connected 60 s (loop + observer, stand-in core):\n");
  std::printf("  CPU %.3f s of %.1f s = %.3f %% of one core (goal <= 0.5 %%)\n", cpu, wall, 100 * cpu / wall);
  std::printf("  threads %d -> %d, descriptors %d -> %d (goal: no growth)\n", threads0, threads1, fds0, fds1);
  std::printf("  observer tick's own work: median %.3f ms, 99th %.3f ms over %zu ticks (goal <= 1 ms)\n",
              median(work), work[work.size() * 99 / 100], work.size());
  return 0;
}

// ---- 3. The live channel during a trial ----

// Serves one endless HTTP body at a steady pace, like a download limited by
// the network rather than by this machine.
class PacedServer {
 public:
  explicit PacedServer(double bytesPerSec) : rate_(bytesPerSec) {
    fd_ = doubles::listenTcp("127.0.0.1", 0).val;
    port_ = doubles::localPort(fd_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] { serve(c); }).detach();
      }
    });
  }
  ~PacedServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    std::this_thread::sleep_for(100ms);
  }
  std::string url() const { return base::format("http://127.0.0.1:%d/paced", port_); }

 private:
  void serve(int c) {
    char buf[4096];
    (void)recv(c, buf, sizeof buf, 0);
    const char head[] = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    doubles::sendAll(c, head, sizeof head - 1);
    std::string chunk(16384, 'x');
    auto start = Steady::now();
    double sent = 0;
    while (!stop_) {
      if (!doubles::sendAll(c, chunk.data(), chunk.size())) break;
      sent += static_cast<double>(chunk.size());
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Steady::duration>(
                                                std::chrono::duration<double>(sent / rate_)));
    }
    close(c);
  }
  double rate_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Downloads through the SOCKS inbound and counts what arrives, until told
// to stop.
class Download {
 public:
  explicit Download(const std::string& url) {
    thread_ = std::thread([this, url] {
      CURL* c = curl_easy_init();
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      std::string proxy = base::format("socks5h://127.0.0.1:%d", kSocks);
      curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void* self) -> size_t {
        auto* d = static_cast<Download*>(self);
        d->bytes_ += static_cast<int64_t>(n * m);
        return d->stop_ ? 0 : n * m;
      });
      curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      result_ = curl_easy_perform(c);
      curl_easy_cleanup(c);
      ended_ = true;
    });
  }
  ~Download() {
    stop_ = true;
    thread_.join();
  }
  int64_t bytes() const { return bytes_; }
  // Broke before it was told to stop.
  bool broke() const { return ended_ && !stop_; }

 private:
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> stop_{false}, ended_{false};
  CURLcode result_ = CURLE_OK;
  std::thread thread_;
};

int trial(World& w) {
  auto r = doubles::VlessServer::start({.host = "127.0.0.3", .uuid = kUuid});
  if (!r.ok()) return die("reserve server: " + r.err.str());
  std::vector<chans::Node> nodes;
  for (int i = 0; i < 4; ++i) nodes.push_back(node(base::format("Nerio-Main-%d", i), "127.0.0.4", doubles::freePort("127.0.0.4")));
  nodes.push_back(node("Nerio-Reserve", r.val->host(), r.val->port()));
  auto app = makeApp(w, nodes, R"({"measureOrder":false})", "'" + doubles::corePath() + "'");
  {
    base::MutexLock l(app->mu);
    app->stateLocked().Reserve = {"Reserve"};
    app->stateLocked().Selected = 4;
  }
  if (!connect(*app) || selected(*app) != 4) return die("trial: not connected to the reserve server");
  const uint64_t gen = app->status().generation;
  PacedServer paced(8 * 1024 * 1024);
  auto rateOver = [&](bool withTrial, double& seconds, bool& broke) {
    Download d(paced.url());
    std::this_thread::sleep_for(1s);  // past the start of the transfer
    int64_t b0 = d.bytes();
    auto t0 = Steady::now();
    if (withTrial) {
      auto found = app->tryReturnFromReserve(gen);
      if (found) std::fprintf(stderr, "a failing candidate passed\n");
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    seconds = secs(Steady::now() - t0);
    int64_t b1 = d.bytes();
    broke = d.broke();
    return static_cast<double>(b1 - b0) / seconds;
  };
  double trialSecs = 0, baseSecs = 0;
  bool brokeTrial = false, brokeBase = false;
  double withTrial = rateOver(true, trialSecs, brokeTrial);
  baseSecs = trialSecs;
  double without = rateOver(false, baseSecs, brokeBase);
  disconnect(*app);
  std::printf("the live channel while four failing candidates are tried (real core, paced 8 MiB/s download):\n");
  std::printf("  without a trial %.2f MiB/s over %.1f s; during the trial %.2f MiB/s over %.1f s; ratio %.3f "
              "(goal >= 0.95); transfer broke: %s\n",
              without / 1048576, baseSecs, withTrial / 1048576, trialSecs, withTrial / without,
              brokeTrial || brokeBase ? "yes" : "no");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "all";
  int deaths = argc > 2 ? std::atoi(argv[2]) : 10;
  World w;
  if (int e = w.init()) return e;
  if (what == "recovery" || what == "all")
    if (int e = recovery(w, deaths)) return e;
  if (what == "idle" || what == "all")
    if (int e = idle(w)) return e;
  if (what == "trial" || what == "all")
    if (int e = trial(w)) return e;
  return 0;
}
