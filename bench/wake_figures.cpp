// Wake figures: how long after the computer wakes from a sleep traffic
// flows through the engine again, without the user. The engine object runs
// in this process on a clock at the pace of real time that can be held
// still and moved on at once; the real Xray core is its core, real VLESS
// servers on loopback addresses of their own its servers. A sleep holds
// the clock still and stops the core (SIGSTOP) for a second of real time
// while something may change; the wake continues the core and moves the
// clock on by ten minutes at once, as the steady time of a computer that
// slept does. From that moment until a request through the SOCKS inbound
// succeeds (after the switch or the restart the wake called for), the
// median of N sleeps for each of:
//  - nothing changed meanwhile;
//  - the server in use went down (refused) meanwhile;
//  - the server in use stopped answering (silent) meanwhile;
//  - the computer woke on another network.
// The process takes a network of its own where it may, so the core's
// ports are its own; its engine's ports are 60 above the usual ones all
// the same.
// Usage: wake_figures [sleeps]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/http.h"
#include "base/settings.h"
#include "base/strings.h"
#include "doubles/core/page_server.h"
#include "doubles/xray/xray_server.h"
#include "engine/app.h"
#include "engine/fingerprint.h"
#include "engine/journal.h"
#include "testutil/cores.h"
#include "testutil/netns.h"
#include "testutil/test_env.h"

using namespace nerio;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const char* kUuid = "1c2d3e4f-5061-4b7c-8d9e-0f1a2b3c4d5e";
constexpr int kOff = 60;
const int kSocks = engine::kSocksPort + kOff;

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

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool fetchOK(const std::string& url) {
  base::HttpRequest req;
  req.url = url;
  req.proxy = base::format("socks5h://127.0.0.1:%d", kSocks);
  req.timeout = 2s;
  req.followRedirects = false;
  req.maxBody = 4096;
  auto r = base::httpDo(req);
  return r.ok() && r.val.code == 200;
}

std::function<std::vector<platform::Interface>()> network(uint8_t a, uint8_t b, uint8_t c) {
  platform::Interface itf;
  itf.name = "eth0";
  itf.up = true;
  itf.v4 = {platform::IPv4Net{{a, b, c, 20}, {255, 255, 255, 0}}};
  return [itf] { return std::vector<platform::Interface>{itf}; };
}

enum class During { Nothing, Refused, Silent, NewNetwork };

struct Case {
  const char* name;
  During during;
  const char* done;  // the journal's mark of what the wake called for
};

struct World {
  std::string root, data;
  std::unique_ptr<doubles::PageServer> page, internet;

  int init() {
    root = std::filesystem::temp_directory_path() / ("nerio-wake-figures-" + std::to_string(getpid()));
    data = root + "/data";
    std::filesystem::create_directories(data);
    auto p = doubles::PageServer::start();
    if (!p.ok()) return die("page server: " + p.err.str());
    page = std::move(p.val);
    auto n = doubles::PageServer::start();
    if (!n.ok()) return die("page server: " + n.err.str());
    internet = std::move(n.val);
    testutil::installXrayCore(data + "/xray");
    base::Settings s = base::settings();
    s.probeURLs = {page->url("/page"), page->url("/page")};
    s.internetURLs = {internet->url("/page"), internet->url("/page")};
    std::string big = page->url("/bytes/65536");
    s.bigProbeURLs = {big, big, big};
    base::setSettings(s);
    engine::journalInit(root);
    return 0;
  }
  std::string journal() const { return readAll(root + "/journal.txt"); }
  ~World() {
    engine::journalClose();
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

// One sleep and wake; the seconds from the wake to traffic, or < 0.
double sleepOnce(World& w, const Case& c, doubles::VlessServer& a, doubles::VlessServer& b) {
  base::ScaledClock clock(1);
  testutil::TestEnv env(&clock, kOff);
  env.setInterfaces(network(192, 168, 1));
  engine::App app(w.data, w.data + "/xray", false, env);
  {
    base::MutexLock l(app.mu);
    app.stateLocked().Key = kUuid;
    app.stateLocked().Nodes = {a.node("Nerio-A"), b.node("Nerio-B")};
    app.stateLocked().Settings = R"({"measureOrder":false})";
    (void)app.beginActionLocked(engine::Action::Connect, "Подключаемся…");
  }
  base::Error e = app.connect();
  {
    base::MutexLock l(app.mu);
    app.endActionLocked();
  }
  if (e || !app.status().connected()) {
    std::fprintf(stderr, "%s: not connected: %s\n", c.name, e.str().c_str());
    return -1;
  }
  auto disconnect = [&] {
    clock.thaw();
    app.disconnect();
  };
  // The loop and the observer wait; the computer goes to sleep.
  clock.freeze();
  if (!clock.awaitWaiters(2)) {
    disconnect();
    std::fprintf(stderr, "%s: the loops do not wait\n", c.name);
    return -1;
  }
  const size_t start = w.journal().size();
  std::vector<int> cores = testutil::coreProcessIds(w.data);
  for (int pid : cores) ::kill(pid, SIGSTOP);
  if (c.during == During::Refused) a.stop();
  if (c.during == During::Silent) a.pause();
  if (c.during == During::NewNetwork) env.setInterfaces(network(10, 20, 30));
  std::this_thread::sleep_for(1s);

  for (int pid : cores) ::kill(pid, SIGCONT);
  const auto woke = Steady::now();
  clock.jump(std::chrono::minutes(10));
  clock.thaw();
  double took = -1;
  while (Steady::now() - woke < 120s) {
    if (base::contains(w.journal().substr(start), c.done) && fetchOK(w.page->url("/page"))) {
      took = secs(Steady::now() - woke);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (took < 0) std::fprintf(stderr, "%s: no traffic within 120 s\n%s\n", c.name, w.journal().substr(start).c_str());
  disconnect();
  if (c.during == During::Silent) a.resume();
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure shows as soon as it is measured, also into a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int sleeps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string why = testutil::enterPrivateNetwork();
  if (!why.empty()) std::printf("wake: no network of its own (%s); ports 60 above the usual ones\n", why.c_str());
  World w;
  if (int e = w.init()) return e;
  const Case cases[] = {
      {"nothing changed", During::Nothing, ""},
      {"the server went down (refused)", During::Refused, "сторож: итог перебора"},
      {"the server fell silent", During::Silent, "сторож: итог перебора"},
      {"another network", During::NewNetwork, "отчёт: сеть сменилась — перезапускаю ядро"},
  };
  std::printf("wake: the engine on a clock at real pace, the real Xray core, the default 10 s tick; "
              "ten minutes of sleep; median of %d sleeps\n",
              sleeps);
  for (const Case& c : cases) {
    std::vector<double> v;
    for (int i = 0; i < sleeps; ++i) {
      auto sa = doubles::VlessServer::start({.host = "127.0.0.3", .uuid = kUuid});
      auto sb = doubles::VlessServer::start({.host = "127.0.0.4", .uuid = kUuid});
      if (!sa.ok() || !sb.ok()) return die("servers: " + sa.err.str() + sb.err.str());
      double t = sleepOnce(w, c, *sa.val, *sb.val);
      if (t < 0) return 1;
      v.push_back(t);
    }
    std::printf("wake: %-32s traffic %.2f s after the wake (median; min %.2f, max %.2f)\n", c.name, median(v),
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  }
  return 0;
}
