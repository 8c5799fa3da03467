#include "engine/server_memory.h"

#include <chrono>

#include "engine/state.h"
#include "engine/watch_rules.h"

namespace nerio::engine {

namespace {
constexpr auto kBadPeriod = std::chrono::minutes(10);
}  // namespace

bool ServerMemory::bad(const std::string& tag, base::SteadyPoint now) const {
  auto it = badUntil_.find(tag);
  return it != badUntil_.end() && now < it->second;
}

void ServerMemory::markBad(const std::string& tag, base::SteadyPoint now) { badUntil_[tag] = now + kBadPeriod; }

bool ServerMemory::returnBarred(const std::string& fingerprint, const std::string& tag) const {
  return noReturn_.count(noReturnKey(fingerprint, tag)) > 0;
}

void ServerMemory::barReturn(const std::string& fingerprint, const std::string& tag) {
  noReturn_.insert(noReturnKey(fingerprint, tag));
}

void ServerMemory::returned(const std::string& tag, base::SteadyPoint now) {
  returnedTo_ = tag;
  returnedAt_ = now;
}

void ServerMemory::leaving(const std::string& tag, const std::string& fingerprint, base::SteadyPoint now,
                           const acct::Remote& remote) {
  // The server returned to from a reserve server has failed again soon:
  // it is not returned to on this network any more.
  if (engine::barReturn(tag, returnedTo_, returnedAt_, now, remote)) barReturn(fingerprint, tag);
  returnedTo_.clear();
}

}  // namespace nerio::engine
