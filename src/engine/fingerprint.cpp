#include "engine/fingerprint.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "engine/adapter.h"
#include "platform/net.h"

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
  std::sort(entries.begin(), entries.end());
  return base::join(entries, ",");
}

namespace {
std::mutex gSourceMu;
std::function<std::vector<platform::Interface>()>& source() {
  static std::function<std::vector<platform::Interface>()> s;
  return s;
}
}  // namespace

void setInterfaceSource(std::function<std::vector<platform::Interface>()> s) {
  std::lock_guard<std::mutex> l(gSourceMu);
  source() = std::move(s);
}

std::string netFingerprint() {
  std::function<std::vector<platform::Interface>()> s;
  {
    std::lock_guard<std::mutex> l(gSourceMu);
    s = source();
  }
  return fingerprintOf(s ? s() : platform::interfaces());
}

}  // namespace nerio::engine
