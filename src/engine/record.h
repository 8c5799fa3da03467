// The engine's persisted record in memory: the State, its saving to
// "state.json", and the service's tuning parsed from it once per change.
// The engine keeps one under its lock.
#pragma once

#include <memory>
#include <string>

#include "engine/state.h"

namespace nerio::acct {
struct Remote;
}

namespace nerio::engine {

class Record {
 public:
  // The record of the data folder `dir` (empty until filled).
  explicit Record(std::string dir) : dir_(std::move(dir)) {}

  State& state() { return state_; }
  const State& state() const { return state_; }

  // Writes the record to "state.json": a temporary file flushed to the disk
  // and then renamed over the old one, so the file is always one whole
  // record. Failures are ignored: the next save or start repairs them.
  void save() const;
  // The service's tuning in `state().Settings`, parsed once per change of
  // the text (the observer asks on every tick).
  const acct::Remote& remote();
  // The selected server; none when the selection names no server.
  const chans::Node* selected() const;

 private:
  const std::string dir_;
  State state_;
  std::shared_ptr<const acct::Remote> parsedRemote_;
  std::string parsedRemoteText_;  // the text parsedRemote_ came from
};

// The record of the data folder `dir` as "state.json" holds it, repaired:
// retired servers dropped, the server list rebuilt when it is missing, the
// selection inside the list. An unreadable file gives the empty record.
// Never writes the file.
State loadState(const std::string& dir);

// Rebuilds `s.Nodes` and `s.Selected` from the subscription, the stored
// channel list and the key; the selection follows the selected server's
// host. Does not save.
void recompose(State& s);

}  // namespace nerio::engine
