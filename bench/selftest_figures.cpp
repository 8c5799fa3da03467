// Self-test figures: the wall time of a passing "nerio --selftest FOLDER"
// in a private network namespace (a stand-in core with a real adapter,
// local servers for the outside addresses behind the computer's uplink,
// dnsmasq on the adapter's DNS address), median of 3, against its floor: the self-test's own waits,
// 2 x (5 s + 3 s), plus the round trips of its checks against the same
// servers, measured on their own (median of 10). Linux, as root.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/strings.h"
#include "engine/adapter.h"
#include "engine/probe.h"
#include "platform/dial.h"
#include "platform/net.h"
#include "testutil/netns.h"
#include "testutil/testutil.h"

using namespace nerio;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double msSince(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

std::string selfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Inside the namespace: the program's run, timed from its start to its end.
int insideRun(int argc, char** argv) {
  std::string cmd;
  for (int i = 0; i < argc; ++i) cmd += testutil::shellQuote(argv[i]) + " ";
  auto t = Steady::now();
  int rc = std::system(cmd.c_str());
  std::printf("wall-ms %.1f\n", msSince(t));
  return rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}

// Inside the namespace: the checks of a passing run, in its order, with
// each phase's adapter as the stand-in core makes it and the self-test
// sets it up; the time they take, without the waits.
int insideChecks() {
  if (base::Error e = base::loadSettingsOverride()) return 1;
  const base::Settings& cfg = base::settings();
  auto adapter = [](bool carries) {
    sh("ip link del Nerio");
    return sh(testutil::adapterLines(carries) + "ip link set Nerio up") && !engine::setUpAdapter(1000ms);
  };
  if (!adapter(true)) return 1;
  // dnsmasq binds the adapter's DNS address as it appears.
  for (int i = 0; i < 200 && platform::lookupHost(cfg.telegramHost); ++i) usleep(10000);
  auto present = [] {
    for (const auto& i : platform::interfaces())
      if (i.name == "Nerio") return true;
    return false;
  };
  size_t colon = cfg.telegramAddr.rfind(':');
  std::string tgHost = cfg.telegramAddr.substr(0, colon);
  int tgPort = std::stoi(cfg.telegramAddr.substr(colon + 1));
  std::vector<double> runs;
  int wrong = 0;
  for (int run = 0; run < 10; ++run) {
    double total = 0;
    if (run > 0 && !adapter(true)) return 1;
    auto t = Steady::now();
    wrong += !engine::getOK(cfg.connectivityURL, 10s);
    // freedom
    wrong += !present();
    wrong += !engine::directWorks(15s);
    wrong += static_cast<bool>(platform::lookupHost(cfg.telegramHost));
    wrong += !engine::tunDNSWorks(5s);
    wrong += !engine::tunIPWorks(8s);
    wrong += static_cast<bool>(platform::dialTcp(tgHost, tgPort, 10s));
    wrong += !present();  // the after-stop check, with the adapter still here
    wrong += !engine::getOK(cfg.connectivityURL, 15s);
    total += msSince(t);
    // blackhole
    if (!adapter(false)) return 1;
    t = Steady::now();
    wrong += !present();
    wrong += engine::getOK(cfg.connectivityURL, 8s);
    wrong += !engine::getOK(cfg.russianURL, 15s);
    total += msSince(t);
    sh("ip link del Nerio");
    t = Steady::now();
    wrong += present();
    wrong += !engine::getOK(cfg.connectivityURL, 15s);
    total += msSince(t);
    runs.push_back(total);
  }
  std::sort(runs.begin(), runs.end());
  std::printf("checks-ms %.2f %.2f %.2f wrong %d\n", median(runs), runs.front(), runs.back(), wrong);
  return 0;
}

double field(const std::string& out, const std::string& name) {
  size_t p = out.find(name + " ");
  return p == std::string::npos ? -1 : std::atof(out.c_str() + p + name.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--inside-run") return insideRun(argc - 2, argv + 2);
  if (argc == 2 && std::string(argv[1]) == "--inside-checks") return insideChecks();
  std::string why = testutil::netnsUnavailable();
  if (!why.empty()) {
    std::fprintf(stderr, "selftest figures need a network namespace: %s\n", why.c_str());
    return 1;
  }
  testutil::TempDir home;
  testutil::NetnsWorld world(home.path());
  std::string appData = home.file("appdata");
  mkdir(appData.c_str(), 0755);
  mkdir((appData + "/Nerio").c_str(), 0755);
  testutil::installTunCore(appData + "/Nerio/xray", {});
  std::string folder = home.file("folder");
  mkdir(folder.c_str(), 0777);

  std::string out;
  if (world.run({selfExe(), "--inside-checks"}, {}, out) != 0 || field(out, "checks-ms") < 0) {
    std::fprintf(stderr, "the checks' round trips could not be measured:\n%s", out.c_str());
    return 1;
  }
  double checks = field(out, "checks-ms");
  if (field(out, "wrong") != 0) std::fprintf(stderr, "some checks answered wrongly: %s", out.c_str());

  std::vector<double> walls, outer;
  for (int i = 0; i < 3; ++i) {
    auto t = Steady::now();
    int code = world.run({selfExe(), "--inside-run", NERIO_EXE, "--selftest", folder}, {"LOCALAPPDATA=" + appData},
                         out);
    outer.push_back(msSince(t));
    if (code != 0 || !base::contains(out, "ИТОГ: ВСЁ ХОРОШО")) {
      std::fprintf(stderr, "the self-test did not pass (exit %d):\n%s", code, out.c_str());
      return 1;
    }
    walls.push_back(field(out, "wall-ms"));
  }
  double waits = 2 * (5000.0 + 3000.0);
  double floor = waits + checks;
  double med = median(walls);
  std::printf("self-test, passing run of nerio --selftest in a network namespace, 3 runs:\n");
  std::printf("  median %.1f ms (min %.1f, max %.1f)\n", med, *std::min_element(walls.begin(), walls.end()),
              *std::max_element(walls.begin(), walls.end()));
  std::printf("  floor %.1f ms = 2 x (5000 + 3000) ms waits + %.1f ms checks' round trips (median of 10)\n", floor,
              checks);
  std::printf("  ratio %.3f (goal <= 1.05)\n", med / floor);
  std::printf("  with the namespace and its servers set up and torn down: median %.1f ms\n", median(outer));
  return 0;
}
