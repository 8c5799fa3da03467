// Rounds of an engine killed while it saves: each round starts `nerio
// --engine` on the same folder, checks that it took the record left on disk,
// drives it into saving (activations with new keys, syncs, disconnects)
// and kills it with SIGKILL at a random moment; then the record on disk
// must still be whole.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testutil {

struct KillRounds {
  int rounds = 0;
  int saved = 0;     // rounds after which the record on disk had changed
  int corrupt = 0;   // empty, torn or unreadable "state.json"
  int lost = 0;      // no "state.json" after one had been written, or a key never sent
  int tmpTaken = 0;  // a start that took another record than "state.json"'s
  std::vector<std::string> faults;  // what went wrong, a line each
};

// `rounds` rounds with kills drawn from `seed`; `progress` hears of every
// tenth round. Needs the service's stand-in (in this process).
KillRounds killRounds(int rounds, unsigned seed, const std::function<void(int)>& progress = {});

}  // namespace testutil
