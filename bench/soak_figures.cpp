// An hour of a whole engine connected through the real Xray core, the server in
// use killed every two minutes: how soon traffic flows again after each
// kill, and whether memory, descriptors and threads stay flat. Goals:
// resident and private memory grow by at most 1 MB after the first five
// minutes, descriptor and thread counts flat, traffic after every kill.
//   soak_figures [MINUTES [KILL_EVERY_SECONDS]]
// The core takes its fixed ports: run it under
// `flock -o /tmp/nerio-ports.lock`, or alone in a network namespace:
//   unshare -n sh -c 'ip link set lo up && build/bench/soak_figures'
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/http.h"
#include "testutil/soak.h"

int main(int argc, char** argv) {
  nerio::base::httpGlobalInit();
  testutil::SoakOptions opts;
  opts.length = std::chrono::minutes(argc > 1 ? std::atoi(argv[1]) : 60);
  opts.killEvery = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 120);
  opts.sampleEvery = std::chrono::seconds(30);
  opts.progress = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  testutil::SoakResult r = testutil::runSoak(opts);
  if (!r.error.empty()) std::printf("STOPPED: %s\n", r.error.c_str());

  std::vector<double> back;
  int lost = 0;
  for (const auto& k : r.kills) {
    if (k.back < 0) ++lost;
    else back.push_back(k.back);
  }
  std::sort(back.begin(), back.end());
  std::printf("\nkills %zu, traffic again after every one but %d", r.kills.size(), lost);
  if (!back.empty())
    std::printf(": median %.1f s, longest %.1f s", back[back.size() / 2], back.back());
  std::printf("\n");
  int silent = 0;
  for (const auto& s : r.samples) silent += s.traffic ? 0 : 1;
  std::printf("samples %zu, without traffic %d\n", r.samples.size(), silent);

  const double settled = std::min(300.0, std::chrono::duration<double>(opts.length).count() / 2);
  const testutil::SoakSample* first = r.sampleFrom(settled);
  if (!first || r.samples.empty()) return 1;
  const testutil::SoakSample& last = r.samples.back();
  std::printf("at %.0f s: resident %.1f MB, private %.1f MB, descriptors %d, threads %d\n", first->at,
              first->residentKb / 1024.0, first->privateKb / 1024.0, first->fds, first->threads);
  std::printf("at %.0f s: resident %.1f MB, private %.1f MB, descriptors %d, threads %d\n", last.at,
              last.residentKb / 1024.0, last.privateKb / 1024.0, last.fds, last.threads);
  std::printf("growth after %.0f s (highest sample less the first): resident %.2f MB, private %.2f MB (goal <= 1 MB)\n",
              settled, r.growthKb(settled, false) / 1024.0, r.growthKb(settled, true) / 1024.0);
  std::printf("descriptors %d..%d, threads %d..%d after %.0f s\n", r.lowest(&testutil::SoakSample::fds, settled),
              r.highest(&testutil::SoakSample::fds, settled), r.lowest(&testutil::SoakSample::threads, settled),
              r.highest(&testutil::SoakSample::threads, settled), settled);
  return r.error.empty() && lost == 0 ? 0 : 1;
}
