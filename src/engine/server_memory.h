// What the engine remembers of servers for this run only, never stored:
// their bad periods, the returns from a reserve server barred on a network,
// and the last such return. The engine keeps one under its mutex.
#pragma once

#include <map>
#include <set>
#include <string>

#include "base/clock.h"

namespace nerio::acct {
struct Remote;
}

namespace nerio::engine {

class ServerMemory {
 public:
  // Whether `tag` is in its bad period at `now`.
  bool bad(const std::string& tag, base::SteadyPoint now) const;
  // Starts (or restarts) a bad period of 10 minutes for `tag` at `now`.
  void markBad(const std::string& tag, base::SteadyPoint now);
  // Ends every bad period.
  void forgiveAll() { badUntil_.clear(); }

  // Whether the return from a reserve server must not choose `tag` on the
  // network `fingerprint`.
  bool returnBarred(const std::string& fingerprint, const std::string& tag) const;
  void barReturn(const std::string& fingerprint, const std::string& tag);
  // The connection was brought back from a reserve server to `tag` at `now`.
  void returned(const std::string& tag, base::SteadyPoint now);
  // The connection leaves `tag` at `now` on the network `fingerprint`: when
  // `tag` is the server returned to within `remote`'s reserveReturnBadSec,
  // returns to it are barred on this network. The return is forgotten
  // either way.
  void leaving(const std::string& tag, const std::string& fingerprint, base::SteadyPoint now,
               const acct::Remote& remote);
  // The server last returned to and not left since; "" when none.
  const std::string& returnedTo() const { return returnedTo_; }

 private:
  std::map<std::string, base::SteadyPoint> badUntil_;  // tag → end of its bad period
  std::set<std::string> noReturn_;                     // "fingerprint#tag"
  std::string returnedTo_;
  base::SteadyPoint returnedAt_{};
};

}  // namespace nerio::engine
