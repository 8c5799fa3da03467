// Whole-computer mode with the real core, in the small internet of
// tests/testutil/tun_world (this process becomes its computer):
//  - the self-test: wall time of a passing "nerio --selftest FOLDER", median
//    of 3, against its own waits, 2 x (5 s + 3 s);
//  - IPv6: whether a plain program's IPv6 traffic leaves beside the adapter
//    while the engine is connected in whole-computer mode (nothing routes
//    IPv6 into the adapter), by address and by name.
// Linux, as root, with /dev/net/tun.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/settings.h"
#include "base/strings.h"
#include "engine/adapter.h"
#include "engine/app.h"
#include "engine/journal.h"
#include "platform/files.h"
#include "testutil/cores.h"
#include "testutil/tun_world.h"

using namespace nerio;
using Steady = std::chrono::steady_clock;
namespace world = testutil::world;

namespace {

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty. Three runs
// give index 1, the middle one; an even count would give the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The body goes to /dev/null, so what curl prints is the status code alone, 000 when no HTTP
// answer came. The proxy variables of the environment are ignored, and -m 5 bounds a request that
// gets no answer. Options in `extra`, such as -6, go before the address.
std::string status(const std::vector<std::string>& extra, const std::string& url) {
  std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5", "--noproxy", "*"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return world::run(argv);
}

// Packets the interface `dev` has sent, as this network namespace counts
// them (sysfs shows the namespace it was mounted in); -1 when unknown.
long sentPackets(const std::string& dev) {
  base::Json j = base::parseJson(world::run({"ip", "-j", "-s", "link", "show", "dev", dev}));
  if (!j.is_array() || j.empty() || !j[0].contains("stats64")) return -1;
  return j[0]["stats64"]["tx"].value("packets", -1L);
}

int selftestFigures() {
  testutil::TempDir home;
  std::string appData = home.file("appdata");
  // The comma operator prints the message and then makes 1 the returned value, which main passes
  // on as the exit code.
  if (base::Error e = platform::mkdirAll(appData + "/Nerio"))
    return std::fprintf(stderr, "data folder: %s\n", e.str().c_str()), 1;
  testutil::installXrayCore(appData + "/Nerio/xray", true);
  std::string folder = home.file("folder");
  if (base::Error e = platform::mkdirAll(folder))
    return std::fprintf(stderr, "self-test folder: %s\n", e.str().c_str()), 1;
  testutil::writeAll(home.file("settings.json"), world::settingsJson());
  // Both variables are set before the runs, since the self-test is a process of its own and gets
  // just the folder as an argument.
  testutil::ScopedEnv settingsFile("NERIO_SETTINGS", home.file("settings.json"));
  testutil::ScopedEnv data("LOCALAPPDATA", appData);
  std::vector<double> walls;
  for (int i = 0; i < 3; ++i) {
    auto t = Steady::now();
    int code = -1;
    std::string out = world::run({NERIO_EXE, "--selftest", folder}, &code);
    walls.push_back(std::chrono::duration<double>(Steady::now() - t).count());
    // A run counts when it exits with 0 and its output also ends with the success line. The code
    // starts at -1, so one that was never filled in fails too. The first failure ends the figures,
    // which keeps failed runs out of the median.
    if (code != 0 || !base::endsWith(out, "ИТОГ: ВСЁ ХОРОШО\n")) {
      std::fprintf(stderr, "the self-test did not pass (exit %d):\n%s", code, out.c_str());
      return 1;
    }
  }
  std::printf("self-test with the real core in whole-computer mode, 3 passing runs:\n");
  // The ratio sets the median against the 16 s of waits: a median of 20 s would print 1.250, so a
  // quarter more than the waits themselves.
  std::printf("  median %.2f s (min %.2f, max %.2f); waits 16 s; ratio %.3f\n", median(walls),
              *std::min_element(walls.begin(), walls.end()), *std::max_element(walls.begin(), walls.end()),
              median(walls) / 16.0);
  return 0;
}

int ipv6Figures(world::Internet& internet) {
  auto server = internet.startServer({.uuid = "6a1f0b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b"});
  if (!server.ok()) {
    std::fprintf(stderr, "no VLESS server: %s\n", server.err.str().c_str());
    return 1;
  }
  // An IPv6 address in a URL needs the brackets, or its colons would be read as the start of a
  // port.
  std::string literal = std::string("http://[") + world::kAbroad6 + "]/";
  std::string byName = std::string("http://") + world::kAbroad6Name + "/";
  // This request is the baseline: it shows whether IPv6 gets out at all before the engine
  // connects, without which a failure later would say nothing about the adapter.
  std::printf("IPv6, before the connect: %s -> %s\n", literal.c_str(), status({"-6"}, literal).c_str());

  testutil::TempDir dir;
  engine::journalInit(dir.path());
  testutil::installXrayCore(dir.file("xray"), true);
  engine::App app(dir.path(), dir.file("xray"), false);
  {
    base::MutexLock l(app.mu);
    app.stateLocked().Key = server.val->uuid();
    app.stateLocked().Nodes = {server.val->node("Nerio-A")};
    app.stateLocked().Settings = R"({"measureOrder":false})";
  }
  base::Error err = app.connect();
  // A connect without an error is not enough: the figures hold for whole-computer mode, so a
  // connection that does not go through the adapter ends here with the journal printed.
  const bool tun = app.status().throughAdapter();
  if (err || !tun) {
    std::fprintf(stderr, "no whole-computer connection (%s):\n%s", err.str().c_str(),
                 platform::readFile(dir.file("journal.txt")).val.c_str());
    return 1;
  }
  // Both counters are read right before and right after the one request by address, and the
  // requests by name come later, so their packets stay out of the differences. The counters take
  // in everything the interface sends, not this request alone, which is why the server's log and
  // the route are reported as well.
  long adapterBefore = sentPackets(engine::kAdapterName);
  long uplinkBefore = sentPackets(world::kUplink);
  std::string byAddress = status({"-6"}, literal);
  long adapterAfter = sentPackets(engine::kAdapterName);
  long uplinkAfter = sentPackets(world::kUplink);
  // Without -6 curl may pick either address family; the next request forces IPv6 for the same
  // name.
  std::string name = status({}, byName);
  std::string name6 = status({"-6"}, byName);
  // The route is asked for while the engine is still connected, so it shows the choice the kernel
  // makes in that state.
  std::string route = base::trim(world::run({"ip", "-6", "route", "get", world::kAbroad6}));
  bool seen = base::contains(server.val->accessLog(), world::kAbroad6);
  std::printf("IPv6, connected in whole-computer mode:\n");
  std::printf("  %s -> %s; packets into the adapter +%ld, out of the uplink +%ld; through the server: %s\n",
              literal.c_str(), byAddress.c_str(), adapterAfter - adapterBefore, uplinkAfter - uplinkBefore,
              seen ? "yes" : "no");
  std::printf("  route: %s\n", route.c_str());
  std::printf("  %s (A and AAAA at the resolvers) -> %s; with -6 -> %s\n", byName.c_str(), name.c_str(),
              name6.c_str());
  app.disconnect();
  engine::journalClose();
  return 0;
}

}  // namespace

int main() {
  // An empty string means success, otherwise it is the reason. This comes first so that the
  // servers, the engine and the child processes started later belong to the separate network.
  std::string why = world::enterComputer();
  if (!why.empty()) {
    std::fprintf(stderr, "tun figures need a network of their own: %s\n", why.c_str());
    return 1;
  }
  base::Settings s = base::defaultSettings();
  world::pointAt(s);
  base::setSettings(s);
  world::Internet internet;
  if (!internet.error().empty()) {
    std::fprintf(stderr, "the world did not come up: %s\n", internet.error().c_str());
    return 1;
  }
  // A non-zero result skips the self-test and becomes the exit code. `internet` lives in main, so
  // the world stays up through both sets of figures.
  if (int rc = ipv6Figures(internet)) return rc;
  return selftestFigures();
}
