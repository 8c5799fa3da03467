// Reserve servers: the service's last-resort servers, tried after all
// others and never chosen as a failover partner.
#pragma once

#include <string>
#include <vector>

namespace nerio::engine {

// Whether `tag` equals an entry of `reserve`, a leading "Nerio-" removed
// from the tag and from each entry first. No locking.
bool isReserveTag(const std::string& tag, const std::vector<std::string>& reserve);

}  // namespace nerio::engine
