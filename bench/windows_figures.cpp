// Figures of the Windows executable: its size stripped, and its start under
// Wine until "/api/state" answers, beside the Linux engine's start measured
// the same way (median of 10 each).
//
//   NERIO_WINDOWS_BUILD=build-windows build/bench/windows_figures
//
// The Wine prefix of the Windows build's tests is used, with a persistent
// wineserver, as a user's session would have one running.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"

using namespace nerio;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "windows_figures: %s\n", why.c_str());
  std::exit(1);
}

bool answers(int port) {
  base::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/state";
  req.timeout = std::chrono::seconds(2);
  auto r = base::httpDo(req);
  return r.ok() && r.val.code == 200;
}

// Starts `launch`, waits until the engine whose data folder is `dataDir`
// answers, ends it through its "quit" file; milliseconds to the answer.
double startOnce(const platform::ProcessSpec& launch, const std::string& dataDir) {
  // A port file left from the run before would be read as this one's.
  if (base::Error e = platform::removeAll(dataDir)) fail(e.str());
  auto t0 = Clock::now();
  auto p = platform::startProcess(launch);
  if (!p.ok()) fail(p.err.str());
  double ms = -1;
  while (Clock::now() - t0 < std::chrono::seconds(60)) {
    int port = std::atoi(platform::readFile(platform::joinPath(dataDir, "port")).val.c_str());
    if (port > 0 && answers(port)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // An engine that does not see its "quit" file is killed after the wait.
  (void)platform::writeFile(platform::joinPath(dataDir, "quit"), "");
  if (!p.val->waitFor(std::chrono::seconds(15))) p.val->kill();
  // Quit or killed, the figure was taken before.
  (void)p.val->wait();
  if (ms < 0) fail("the engine did not answer within 60 s");
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report(const char* what, const std::vector<double>& v) {
  std::printf("%s: median %.1f ms (min %.1f, max %.1f, n=%zu)\n", what, median(v), *std::min_element(v.begin(), v.end()),
              *std::max_element(v.begin(), v.end()), v.size());
}

}  // namespace

int main() {
  std::string build = platform::env("NERIO_WINDOWS_BUILD");
  if (build.empty() || !platform::fileExists(build + "/nerio.exe")) fail("NERIO_WINDOWS_BUILD must name a Windows build");
  std::string exe = build + "/nerio.exe";
  std::string prefix = build + "/wineprefix";
  std::string home = platform::joinPath(platform::tempDir(), "nerio-windows-figures");
  if (base::Error e = platform::mkdirAll(home)) fail(e.str());

  std::string stripped = platform::joinPath(home, "nerio-stripped.exe");
  platform::ToolResult s = platform::runTool("x86_64-w64-mingw32-strip", {"-o", stripped, exe});
  if (s.err) fail("strip: " + s.output);
  std::printf("nerio.exe: %lld bytes as built, %lld bytes stripped\n", static_cast<long long>(platform::fileSize(exe)),
              static_cast<long long>(platform::fileSize(stripped)));

  platform::setEnv("WINEPREFIX", prefix);
  platform::ToolResult made = platform::runTool(std::string(NERIO_SOURCE_DIR) + "/tests/windows/wine-prefix.sh", {});
  if (made.err) fail("wine prefix: " + made.output);

  // An empty search path: no browser window is opened under the figures.
  std::string emptyBin = platform::joinPath(home, "bin");
  if (base::Error e = platform::mkdirAll(emptyBin)) fail(e.str());
  platform::ProcessSpec linux;
  linux.exe = NERIO_EXE;
  linux.args = {"--engine"};
  linux.extraEnv = {{"LOCALAPPDATA", home}, {"PATH", emptyBin}};

  platform::ProcessSpec wine;
  wine.exe = "/usr/bin/wine";
  wine.args = {exe, "--engine"};
  wine.extraEnv = {{"WINEPREFIX", prefix},
                   {"WINEDEBUG", "-all"},
                   {"LANG", "C.UTF-8"},
                   {"WINEDLLOVERRIDES", "winebrowser.exe=d;winemenubuilder.exe=d;mscoree=d;mshtml=d"}};
  // Wine gives the program its own LOCALAPPDATA inside the prefix.
  std::string wineData = prefix + "/drive_c/users/" + platform::env("USER") + "/AppData/Local/Nerio";
  if (platform::env("USER").empty()) wineData = prefix + "/drive_c/users/root/AppData/Local/Nerio";

  std::vector<double> l, w;
  startOnce(wine, wineData);  // the first start also loads Wine's own files
  for (int i = 0; i < 10; ++i) {
    l.push_back(startOnce(linux, platform::joinPath(home, "Nerio")));
    w.push_back(startOnce(wine, wineData));
  }
  report("start until /api/state answers, Linux engine", l);
  report("start until /api/state answers, nerio.exe under Wine", w);
  // Best effort: a folder left behind is taken over by the next run.
  (void)platform::removeAll(home);
  return 0;
}
