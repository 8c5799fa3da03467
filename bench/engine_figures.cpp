// Whole-engine figures: start time of `nerio --engine` until "/api/state"
// answers (median of 20), resident and private memory of an idle engine
// 5 s after start beside the floor of its shared libraries, and "/api/state" under wrk (2 threads, 50 connections, 10 s).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "platform/process.h"
#include "testutil/flood.h"

using namespace nerio;
using Clock = std::chrono::steady_clock;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Engine {
  std::string home;
  std::shared_ptr<platform::Process> proc;
  int port = 0;
};

// The program measured: this build's, or another build named on the
// command line (to compare a change with the program before it).
std::string gExe = NERIO_EXE;

Engine start(const std::string& home, const std::string& stubPath, double* startMs) {
  std::filesystem::create_directories(home);
  platform::ProcessSpec procSpec;
  procSpec.exe = gExe;
  procSpec.args = {"--engine"};
  procSpec.extraEnv = {{"LOCALAPPDATA", home}, {"PATH", stubPath}};
  Engine e;
  e.home = home;
  auto t0 = Clock::now();
  auto r = platform::startProcess(procSpec);
  if (!r.ok()) {
    std::fprintf(stderr, "start: %s\n", r.err.str().c_str());
    std::exit(1);
  }
  e.proc = r.val;
  std::string portFile = home + "/Nerio/port";
  for (;;) {
    std::string p = slurp(portFile);
    if (!p.empty()) {
      e.port = std::atoi(p.c_str());
      base::HttpRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(e.port) + "/api/state";
      req.timeout = std::chrono::seconds(2);
      auto res = base::httpDo(req);
      if (res.ok() && res.val.code == 200) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (startMs) *startMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return e;
}

long anonymousKb(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Anonymous:", 0) == 0) return std::atol(line.c_str() + 10);
  return -1;
}

// Private pages of the program's own file (its code and read-only data):
// no other process maps that file, so this part does not move with what
// else runs on the machine, as the libraries' pages do.
long ownFileKb(long pid) {
  std::error_code ec;
  std::string exe = std::filesystem::canonical(gExe, ec).string();
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  bool own = false;
  long kb = 0;
  while (std::getline(f, line)) {
    size_t sp = line.find(' ');
    if (sp != std::string::npos && line.find('-') < sp) {
      own = line.size() >= exe.size() && line.compare(line.size() - exe.size(), exe.size(), exe) == 0;
      continue;
    }
    if (!own) continue;
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
      kb += std::atol(line.c_str() + line.find(':') + 1);
    else if (line.rfind("Anonymous:", 0) == 0)
      kb -= std::atol(line.c_str() + 10);
  }
  return kb;
}

void quit(Engine& e) {
  std::ofstream(e.home + "/Nerio/quit").close();
  e.proc->waitFor(std::chrono::seconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gExe = argv[1];
  base::httpGlobalInit();
  std::string root = std::filesystem::temp_directory_path() / ("nerio-figures-" + std::to_string(getpid()));
  // An empty PATH folder: the engine finds no browser to open a window in
  // (a browser starting, and re-opened by the supervision, would share the
  // processors with the figures) and no "reg" to ask about a stale proxy.
  std::string stub = root + "/bin";
  std::filesystem::create_directories(stub);
  std::string path = stub;

  // The engine's starts and the floor's runs take turns, so that the load
  // of the machine, which changes from second to second, weighs on both
  // alike and their ratio can be compared from run to run.
  std::vector<double> starts, floorRuns;
  std::string floorOut;
  for (int i = 0; i < 20; ++i) {
    double ms = 0;
    Engine e = start(root + "/s" + std::to_string(i), path, &ms);
    starts.push_back(ms);
    quit(e);
#ifdef NERIO_LIB_FLOOR
    platform::ProcessSpec floorSpec;
    floorSpec.exe = NERIO_LIB_FLOOR;
    floorSpec.outputFile = root + "/floor.out";
    auto t0 = Clock::now();
    auto r = platform::startProcess(floorSpec);
    if (!r.ok()) continue;
    r.val->waitFor(std::chrono::seconds(10));
    floorRuns.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    floorOut = slurp(floorSpec.outputFile);
#endif
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  double startMedian = median(starts);
  std::printf("start until /api/state answers: median %.2f ms (min %.2f, max %.2f) over 20 starts\n", startMedian,
              starts.front(), starts.back());
  // The same libraries under a program that does nothing: what no change
  // to the engine's own code can go below. Its lines: "VmRSS: N kB",
  // "Private: N kB", "Anonymous: N kB".
  if (floorRuns.size() == 20) {
    double floorMedian = median(floorRuns);
    long kb = std::atol(floorOut.c_str() + floorOut.find_first_of("0123456789"));
    auto field = [&](const char* name) {
      size_t at = floorOut.find(name);
      return at == std::string::npos ? -1 : std::atol(floorOut.c_str() + at + std::strlen(name));
    };
    std::printf("  (the same libraries under an empty program: start to exit median %.2f ms, resident %.1f MB, "
                "private %.1f MB, of it anonymous %.1f MB)\n",
                floorMedian, kb / 1024.0, field("Private:") / 1024.0, field("Anonymous:") / 1024.0);
    std::printf("  start time over the floor, starts and floor runs taken in turn: %.2f x\n",
                startMedian / floorMedian);
  }

  Engine e = start(root + "/idle", path, nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("idle engine 5 s after start: resident %.1f MB, private %.1f MB (Private_Clean + Private_Dirty)\n",
              testutil::residentKb(e.proc->pid()) / 1024.0, testutil::privateKb(e.proc->pid()) / 1024.0);
  // The rest of the private pages are pages of files that no other process
  // has mapped just now: the program's own code, and the libraries' code
  // when nothing else on the machine runs it.
  std::printf("  of it anonymous (heap, stacks, relocated data) %.1f MB\n", anonymousKb(e.proc->pid()) / 1024.0);
  std::printf("  of it the program's own file %.1f MB (the rest: the libraries' files, private while no other "
              "program maps them)\n",
              ownFileKb(e.proc->pid()) / 1024.0);

  if (std::system("command -v wrk >/dev/null 2>&1") == 0) {
    std::string cmd = "wrk -t2 -c50 -d10s --latency http://127.0.0.1:" + std::to_string(e.port) +
                      "/api/state | grep -E 'Requests/sec|99%|Latency|requests in'";
    std::printf("wrk -t2 -c50 -d10s /api/state:\n");
    std::fflush(stdout);
    std::system(cmd.c_str());
    std::printf("after the load: resident %.1f MB, private %.1f MB\n", testutil::residentKb(e.proc->pid()) / 1024.0,
                testutil::privateKb(e.proc->pid()) / 1024.0);
  } else {
    std::printf("wrk not installed: no load figures\n");
  }
  quit(e);
  std::filesystem::remove_all(root);
  return 0;
}
