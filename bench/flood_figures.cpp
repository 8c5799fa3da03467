// The engine under a flood on the page's port: 3,000 connections left
// idle and 200 requests never finished. Prints "/api/state" answer times
// (median and maximum of 40) before, under and after the flood, and the
// engine's threads, descriptors, resident and private memory before, under
// and after it. Goals: a median of at most 50 ms under the flood, and at
// most 64 threads however many connections it holds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "testutil/engine_proc.h"
#include "testutil/flood.h"

using Clock = std::chrono::steady_clock;

namespace {

// "/api/state" answer times: median and maximum of 40 calls.
void stateTimes(const char* when, int port, const char* goal = "") {
  std::vector<double> ms;
  for (int i = 0; i < 40; ++i) {
    auto t0 = Clock::now();
    testutil::apiCall(port, "GET", "/api/state");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("/api/state %s: median %.2f ms, maximum %.2f ms%s\n", when, (ms[19] + ms[20]) / 2, ms.back(), goal);
}

void figures(const char* when, long pid) {
  std::printf("%-14s threads %5d, descriptors %5d, resident %6.1f MB, private %6.1f MB\n", when,
              testutil::threadCount(pid), testutil::descriptorCount(pid), testutil::residentKb(pid) / 1024.0,
              testutil::privateKb(pid) / 1024.0);
}

}  // namespace

int main() {
  testutil::TempDir home;
  testutil::StubBin bin;
  testutil::EngineProcess e(home.path(), bin);
  int port = e.waitPort();
  if (port == 0) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  long pid = e.proc().pid();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  figures("before:", pid);
  stateTimes("before the flood", port);
  {
    auto t0 = Clock::now();
    testutil::Flood flood(port, 3000, 200);
    std::printf("flood of %d connections opened in %.0f ms\n", flood.opened(),
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stateTimes("under the flood", port, " (goal: median <= 50 ms)");
    figures("under:", pid);
    std::printf("(goal: at most 64 threads under the flood)\n");
  }
  testutil::eventually([&] { return testutil::threadCount(pid) < 40 && testutil::descriptorCount(pid) < 40; },
                       std::chrono::seconds(15));
  figures("after:", pid);
  stateTimes("after the flood", port);
  return 0;
}
