/*
 * Reduces each usable IPv4 address to its network, so a new host address on the same network gives
 * the same text.
 */
#include "engine/fingerprint.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "engine/adapter.h"

namespace nerio::engine {

std::string fingerprintOf(const std::vector<platform::Interface>& interfaces) {
  std::vector<std::string> entries;
  for (const auto& it : interfaces) {
    if (!it.up || it.loopback || it.name == kAdapterName) continue;
    for (const auto& net : it.v4) {
      if (net.ip[0] == 169 && net.ip[1] == 254) continue;
      uint8_t n[4];
      for (int i = 0; i < 4; ++i) n[i] = net.ip[i] & net.mask[i];
      entries.push_back(base::format("%s=%d.%d.%d.%d", it.name, n[0], n[1], n[2], n[3]));
    }
  }
  // Makes the result independent of the order in which interfaces are listed.
  std::sort(entries.begin(), entries.end());
  return base::join(entries, ",");
}

}  // namespace nerio::engine
