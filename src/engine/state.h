// The engine's persisted record, stored as "state.json".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "chans/channels.h"

namespace nerio::engine {

// Best download rate seen on a network for a server.
struct Observed {
  int64_t Bps = 0;
  int64_t At = 0;  // Unix seconds
  bool operator==(const Observed&) const = default;
};

// The last server that worked on a network.
struct GoodHere {
  std::string Tag;
  int64_t At = 0;  // Unix seconds
  bool operator==(const GoodHere&) const = default;
};

// The server memories' keys and age, one rule for every reader and writer.
// "Observed" is keyed by network and server, the return from reserve's
// refusals by network and server, "GoodHere" by network alone.
inline std::string observedKey(const std::string& fingerprint, const std::string& tag) {
  return fingerprint + "|" + tag;
}
inline std::string noReturnKey(const std::string& fingerprint, const std::string& tag) {
  return fingerprint + "#" + tag;
}
// An observed rate older than this says nothing of the network today.
inline constexpr int64_t kObservedFreshSec = 72 * 3600;

// Where the server named `tag` stands in `nodes`; none for an empty tag.
// The list may change whenever the engine lock is let go (a sync rebuilds
// it), so a server is carried across such a gap by its name and looked up
// again.
std::optional<size_t> indexOf(const std::vector<chans::Node>& nodes, const std::string& tag);

struct State {
  std::string Key;
  std::string Token;
  std::string Login;
  int64_t Expire = 0;
  bool Rejected = false;
  std::vector<chans::Node> Sub;
  std::vector<std::string> Templates;
  int64_t ListVer = 0;
  std::vector<std::string> Reserve;
  int64_t SyncedAt = 0;
  std::vector<chans::Node> Nodes;
  int64_t Selected = 0;
  std::string InstallID;
  bool WantConnected = false;
  bool TunOff = false;
  std::map<std::string, ::nerio::engine::Observed> Observed;  // "fingerprint|tag"
  std::map<std::string, ::nerio::engine::GoodHere> GoodHere;  // fingerprint
  // The server's tuning object as compact JSON text; "" when absent.
  std::string Settings;
  std::optional<int64_t> BigProbeSec;

  bool operator==(const State&) const = default;
};

// The JSON form written to "state.json" (members in the order above,
// empty optional members left out).
base::OrderedJson stateToJson(const State& s);
// Decodes "state.json". A text that is not a JSON object gives the empty
// record; a member of the wrong type is skipped and the others are kept.
State stateFromJson(std::string_view text);

// Every stamp of `s` that lies after `nowUnix` (the last sync, the
// observed rates, the last good servers) becomes `nowUnix`: a stamp from a
// date that was ahead of the true one (set wrong, then fixed) counts as
// made now, so that it starts to age from here instead of staying fresh
// until the calendar catches up with it. True when one changed.
bool pullFutureStamps(State& s, int64_t nowUnix);

// The access key found in a typed or pasted text, in lower case; "" when
// there is none.
std::string normalizeKey(std::string_view text);
// Whether a text is an access key (a UUID, any letter case).
bool isKey(std::string_view text);

}  // namespace nerio::engine
