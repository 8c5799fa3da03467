// Crash-safety of the engine's record: 1,000 rounds (or argv[1]) of an
// engine driven into saving and killed with SIGKILL at a random moment;
// counts the records found corrupt or lost, and the starts that took
// another record than "state.json"'s. Goal: 0 of each.
#include <cstdio>
#include <cstdlib>

#include "testutil/kill_rounds.h"

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  unsigned seed = argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 1;
  testutil::KillRounds r = testutil::killRounds(rounds, seed, [rounds](int done) {
    if (done % 100 == 0) std::fprintf(stderr, "%d / %d\n", done, rounds);
  });
  for (const auto& f : r.faults) std::printf("%s\n", f.c_str());
  std::printf("rounds %d, records changed before the kill %d, corrupt %d, lost %d, other record taken %d\n", r.rounds,
              r.saved, r.corrupt, r.lost, r.tmpTaken);
  return r.corrupt + r.lost + r.tmpTaken == 0 && r.rounds == rounds ? 0 : 1;
}
