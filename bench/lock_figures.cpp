// How long the window waits for "/api/state" while the engine works: a
// real engine process with the real core and three real servers on
// loopback (A and B main, R a reserve server), "/api/state" asked every
// 10 ms from outside, and the answer times (median and maximum) of the
// requests made during each of:
//   connect     POST /api/connect until it answers (A and B down: to R);
//   trial       A back up: from the first trial core until the engine is
//               back on A (the return from reserve, tried every 30 s);
//   switch      A stopped: until the engine has moved to another server;
//   disconnect  POST /api/disconnect until it answers.
// Goal: maximum <= 20 ms in every phase. The engine takes the core's fixed
// ports: run it alone, e.g. in a network namespace of its own:
//   unshare -n sh -c 'ip link set lo up && build/bench/lock_figures'
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "base/json.h"
#include "doubles/core/loopback.h"
#include "doubles/core/page_server.h"
#include "doubles/reg/reg_double.h"
#include "doubles/xray/xray_server.h"
#include "engine/state.h"
#include "testutil/cores.h"
#include "testutil/engine_proc.h"

using namespace nerio;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const char* kUuid = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

struct Sample {
  Steady::time_point at;
  double ms;
};

// Asks "/api/state" every 10 ms on a thread of its own, each time on a new
// connection, as a page's poll may.
class Poller {
 public:
  explicit Poller(int port) : port_(port), thread_([this] { run(); }) {}
  ~Poller() {
    stop_ = true;
    thread_.join();
  }
  std::vector<double> between(Steady::time_point from, Steady::time_point to) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<double> out;
    // Every request that was waiting at some moment of the phase.
    for (const Sample& s : samples_) {
      auto end = s.at + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double, std::milli>(s.ms));
      if (end >= from && s.at <= to) out.push_back(s.ms);
    }
    return out;
  }

 private:
  void run() {
    while (!stop_) {
      base::HttpRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/state";
      req.timeout = 10s;
      auto t0 = Steady::now();
      auto r = base::httpDo(req);
      double took = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
      if (r.ok()) {
        std::lock_guard<std::mutex> l(mu_);
        samples_.push_back({t0, took});
      }
      std::this_thread::sleep_until(t0 + 10ms);
    }
  }

  const int port_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

void line(const char* phase, std::vector<double> v) {
  if (v.empty()) {
    std::printf("  %-10s no answers\n", phase);
    return;
  }
  std::sort(v.begin(), v.end());
  double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  std::printf("  %-10s %4zu answers: median %6.2f ms, max %7.2f ms\n", phase, v.size(), median, v.back());
}

base::Json api(int port, const std::string& method, const std::string& path) {
  return base::parseJson(testutil::apiCall(port, method, path, method == "POST" ? "{}" : "", 120s).body);
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

int die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

}  // namespace

int main() {
  base::httpGlobalInit();
  auto page = doubles::PageServer::start();
  if (!page.ok()) return die("page server: " + page.err.str());
  const int portA = doubles::freePort("127.0.0.3"), portB = doubles::freePort("127.0.0.4");
  auto r = doubles::VlessServer::start({.host = "127.0.0.5", .uuid = kUuid});
  if (!r.ok()) return die("VLESS server: " + r.err.str());

  engine::State st;
  st.Key = kUuid;
  auto node = [](const std::string& tag, const std::string& host, int port) {
    chans::Node n;
    n.Tag = tag;
    n.Host = host;
    n.Port = port;
    n.UUID = kUuid;
    n.Net = "raw";
    return n;
  };
  st.Nodes = {node("Nerio-A", "127.0.0.3", portA), node("Nerio-B", "127.0.0.4", portB), r.val->node("Nerio-R")};
  st.Reserve = {"R"};
  st.Settings = R"({"measureOrder":false,"watchdogTickSec":3,"reserveReturnEverySec":30})";
  st.SyncedAt = base::unixSeconds(std::chrono::system_clock::now());

  testutil::TempDir home;
  std::filesystem::create_directories(home.path() + "/Nerio");
  testutil::writeAll(home.path() + "/Nerio/state.json", base::dumpJson(engine::stateToJson(st), 2));
  testutil::installXrayCore(home.path() + "/Nerio/xray");
  const std::string probe = page.val->url("/page"), big = page.val->url("/bytes/65536");
  testutil::writeAll(home.file("settings.json"), base::dumpJson(base::Json{{"probeURLs", {probe, probe}},
                                                                           {"internetURLs", {probe, probe}},
                                                                           {"bigProbeURLs", {big, big, big}}}));
  testutil::StubBin stubs;
  stubs.add("reg", "#!/bin/sh\nexec '" + doubles::regStandInPath() + "' \"$@\"\n");
  testutil::EngineProcess e(home.path(), stubs, {"--engine"},
                            {{"NERIO_SETTINGS", home.file("settings.json")},
                             {doubles::kRegFileEnv, home.file("registry.json")},
                             {"NERIO_NO_TUN", "1"}});
  const int port = e.waitPort();
  if (port == 0) return die("the engine did not start");
  std::this_thread::sleep_for(1s);
  Poller poller(port);
  std::this_thread::sleep_for(1s);
  std::printf("\"/api/state\" asked every 10 ms while the engine works (real core, real servers):\n");
  line("idle", poller.between(Steady::now() - 1s, Steady::now()));

  // Connect: A and B are down, so the connect goes through them to R.
  auto t0 = Steady::now();
  base::Json s = api(port, "POST", "/api/connect");
  auto t1 = Steady::now();
  if (s.value("node", "") != "R") return die("not connected to R: " + s.dump() + "\n" + e.journal());
  line("connect", poller.between(t0, t1));

  // Trial: A comes back; the engine tries it in a trial core and returns.
  auto a = doubles::VlessServer::start({.host = "127.0.0.3", .port = portA, .uuid = kUuid});
  if (!a.ok()) return die("server A: " + a.err.str());
  if (!waitFor([&] { return e.journal().find("порт +30)") != std::string::npos; }, 90s))
    return die("no trial:\n" + e.journal());
  t0 = Steady::now();
  if (!waitFor([&] { return api(port, "GET", "/api/state").value("node", "") == "A"; }, 60s))
    return die("not back on A:\n" + e.journal());
  t1 = Steady::now();
  line("trial", poller.between(t0 - 2s, t1));

  // Switch: A stops; the watch loop moves the connection away.
  a.val->stop();
  t0 = Steady::now();
  if (!waitFor([&] { return api(port, "GET", "/api/state").value("node", "") != "A"; }, 60s))
    return die("no switch:\n" + e.journal());
  t1 = Steady::now();
  line("switch", poller.between(t0, t1));

  t0 = Steady::now();
  api(port, "POST", "/api/disconnect");
  t1 = Steady::now();
  line("disconnect", poller.between(t0, t1));
  std::printf("  goal: max <= 20 ms in every phase\n");
  api(port, "POST", "/api/quit");
  return 0;
}
