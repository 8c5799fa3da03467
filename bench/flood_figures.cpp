// The engine under a flood on the page's port: 3,000 connections left
// idle and 200 requests never finished. Prints "/api/state" answer times
// (median of 20) before and under the flood, and the engine's threads,
// descriptors, resident and private memory before, under and after it.
// Goal: a median of at most 50 ms under the flood.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "testutil/engine_proc.h"
#include "testutil/flood.h"

using Clock = std::chrono::steady_clock;

namespace {

double medianStateMs(int port) {
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    testutil::apiCall(port, "GET", "/api/state");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return (ms[9] + ms[10]) / 2;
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
  std::printf("/api/state before the flood: median %.2f ms\n", medianStateMs(port));
  {
    auto t0 = Clock::now();
    testutil::Flood flood(port, 3000, 200);
    std::printf("flood of %d connections opened in %.0f ms\n", flood.opened(),
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("/api/state under the flood: median %.2f ms (goal <= 50 ms)\n", medianStateMs(port));
    figures("under:", pid);
  }
  testutil::eventually([&] { return testutil::threadCount(pid) < 40; }, std::chrono::seconds(15));
  figures("after:", pid);
  std::printf("/api/state after the flood: median %.2f ms\n", medianStateMs(port));
  return 0;
}
