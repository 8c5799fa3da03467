// startXray until the SOCKS inbound accepts, with the stand-in core and
// with the real core (Xray), median of 20; and
// the core's own start time measured without the engine (the floor), so
// the engine's share can be told apart.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "doubles/core/fakecore.h"
#include "doubles/xray/xray_server.h"
#include "engine/app.h"
#include "engine/journal.h"
#include "platform/dial.h"
#include "platform/process.h"
#include "testutil/cores.h"

using namespace nerio;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The core alone: started on the document the engine wrote, its port
// polled every 0.2 ms.
double coreAlone(const std::string& dir, const std::string& core) {
  platform::ProcessSpec procSpec;
  procSpec.exe = core;
  procSpec.args = {"run", "-c", dir + "/config.json"};
  procSpec.workDir = dir;
  procSpec.extraEnv = {{"XRAY_LOCATION_ASSET", dir}};
  auto t0 = Clock::now();
  auto p = platform::startProcess(procSpec);
  if (!p.ok()) return -1;
  while (platform::dialTcp("127.0.0.1", 10808, std::chrono::milliseconds(50))) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double took = ms(Clock::now() - t0);
  p.val->kill();
  // Killed here: its exit status says only that.
  (void)p.val->wait();
  return took;
}

void run(const char* name, const std::string& dir, const chans::Node& node) {
  std::vector<double> engineRuns, coreRuns;
  engine::App app(dir, dir + "/xray", false);
  for (int i = 0; i < 20; ++i) {
    base::MutexLock run(app.runMu);
    auto t0 = Clock::now();
    base::Error e = app.startXray(node);
    engineRuns.push_back(ms(Clock::now() - t0));
    if (e) std::printf("%s: start failed: %s\n", name, e.str().c_str());
    app.stopXray();
  }
  for (int i = 0; i < 20; ++i) coreRuns.push_back(coreAlone(dir, dir + "/xray"));
  double eng = median(engineRuns), core = median(coreRuns);
  std::printf("%-12s startXray median %.1f ms; the core alone %.1f ms; the engine's share %.1f ms\n", name, eng, core,
              eng - core);
}

}  // namespace

int main() {
  std::string root = std::filesystem::temp_directory_path() / ("nerio-core-figures-" + std::to_string(getpid()));
  std::filesystem::create_directories(root + "/fake");
  std::filesystem::create_directories(root + "/xray");
  engine::journalInit(root);

  chans::Node node;
  node.Tag = "Nerio-B-1";
  node.UUID = "3f8a7c2e-1b4d-4e6f-9a0b-c1d2e3f40516";
  node.Net = "raw";

  testutil::installFakeCore(root + "/fake/xray");
  node.Host = "127.0.0.2";
  node.Port = 9;
  run("stand-in", root + "/fake", node);

  auto server = doubles::VlessServer::start({.uuid = node.UUID});
  if (!server.ok()) {
    std::printf("VLESS server: %s\n", server.err.str().c_str());
    return 1;
  }
  node.Host = server.val->host();
  node.Port = server.val->port();
  testutil::installXrayCore(root + "/xray/xray");
  run("real core", root + "/xray", node);
  engine::journalClose();
  std::filesystem::remove_all(root);
  return 0;
}
