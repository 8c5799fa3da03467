// The engine against a hostile service's server (the cases of
// tests/stress/hostile_test): per case, the answer times of "/api/state"
// polled every 20 ms during the exchange (median, 99th percentile and max;
// goal: at most 50 ms) and how long the engine took to give up; first the
// same polls for 10 s with nothing going on, the machine's own noise.
//
//   hostile_figures [SCALE]
//
// SCALE (default 0.05) multiplies the account client's time-outs; the
// give-up times of the cases that end through them are also shown at the
// product's own limits (SCALE 1 runs them for real, some four minutes).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testutil/hostile.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(const std::vector<double>& sorted) {
  if (sorted.empty()) return 0;
  return (sorted[(sorted.size() - 1) / 2] + sorted[sorted.size() / 2]) / 2;
}

// Nearest rank.
double p99(const std::vector<double>& sorted) {
  if (sorted.empty()) return 0;
  return sorted[(sorted.size() * 99 + 99) / 100 - 1];
}

}  // namespace

int main(int argc, char** argv) {
  double scale = argc > 1 ? std::atof(argv[1]) : 0.05;
  if (!(scale > 0 && scale <= 1)) {
    std::fprintf(stderr, "usage: hostile_figures [SCALE], 0 < SCALE <= 1\n");
    return 2;
  }
  testutil::HostileRig rig(scale);
  if (!rig.ok()) {
    std::fprintf(stderr, "%s\n", rig.error().c_str());
    return 1;
  }
  std::printf("account time-outs x %.3g; /api/state polled every 20 ms (goal: max <= 50 ms)\n", scale);
  std::printf("%-40s %6s %9s %9s %9s %11s %16s %9s  %s\n", "case", "polls", "median", "p99", "max", "gave up",
              "(product limits)", "RSS +MB", "error");
  // The same polls with nothing going on, for the machine's own noise.
  std::vector<double> idle;
  for (int i = 0; i < 500; ++i) {
    auto t0 = Clock::now();
    testutil::apiCall(rig.port(), "GET", "/api/state", "", std::chrono::seconds(5));
    idle.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20));
  }
  std::sort(idle.begin(), idle.end());
  std::printf("%-40s %6zu %6.2f ms %6.2f ms %6.2f ms\n", "(idle, no exchange)", idle.size(), median(idle), p99(idle),
              idle.back());
  bool allKept = true;
  for (const auto& c : testutil::hostileCases()) {
    testutil::HostileExchange x = rig.run(c, std::chrono::milliseconds(20), std::chrono::seconds(5));
    std::vector<double> ms = x.pollMs;
    std::sort(ms.begin(), ms.end());
    double max = ms.empty() ? 0 : ms.back();
    char product[32] = "";
    if (c.productGiveUpMs > 0) std::snprintf(product, sizeof product, "%.1f s", x.tookMs / scale / 1000);
    bool kept = rig.recordNow() == rig.storedRecord();
    allKept = allKept && kept;
    std::string error = x.answer.is_object() ? x.answer.value("error", "") : "(no answer)";
    std::printf("%-40s %6zu %6.2f ms %6.2f ms %6.2f ms %8.0f ms %16s %9.1f  %s%s%s\n", c.name, ms.size(), median(ms),
                p99(ms), max, x.tookMs, product, static_cast<double>(x.rssPeakKb - x.rssBeforeKb) / 1024,
                error.empty() ? "—" : error.c_str(), x.failedPolls ? "  [polls unanswered]" : "",
                kept ? "" : "  [RECORD CHANGED]");
  }
  return allKept ? 0 : 1;
}
