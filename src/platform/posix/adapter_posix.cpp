// The adapter's address and routes on Linux, through iproute2's "ip", as
// the system's administrator would set them by hand.
#include "platform/adapter.h"

#include <net/if.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "platform/process.h"

namespace nerio::platform {

namespace {

base::Error ip(const std::vector<std::string>& args) {
  ToolResult r = runTool("ip", args);
  if (!r.err) return {};
  return base::Error::make("ip " + base::join(args, " ") + ": " + base::trim(r.output.empty() ? r.err.str() : r.output));
}

}  // namespace

base::Error setUpAdapter(const AdapterSetup& setup) {
  auto deadline = std::chrono::steady_clock::now() + setup.appearWithin;
  while (if_nametoindex(setup.name.c_str()) == 0) {
    if (std::chrono::steady_clock::now() >= deadline)
      return base::Error::make("интерфейс " + setup.name + " не появился");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // "replace" adds what is missing and leaves what is there: a second
  // set-up of the same adapter is no error.
  std::string dev = setup.name;
  if (base::Error e = ip({"-4", "addr", "replace", base::format("%s/%d", setup.address, setup.prefixLength), "dev", dev}))
    return e;
  if (base::Error e = ip({"link", "set", dev, "up"})) return e;
  // Two halves, each more specific than the default route, which stays.
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"})
    if (base::Error e = ip({"-4", "route", "replace", half, "dev", dev})) return e;
  return {};
}

base::Result<std::string> defaultRouteInterface(const std::string& except) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask …, addresses in
  // hexadecimal; the first line names the columns.
  std::ifstream table("/proc/net/route");
  std::string line;
  std::getline(table, line);
  std::string best;
  long bestMetric = LONG_MAX;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string name, dest, gateway, mask;
    unsigned flags = 0;
    long refs = 0, use = 0, metric = 0;
    if (!(fields >> name >> dest >> gateway >> std::hex >> flags >> std::dec >> refs >> use >> metric >> mask)) continue;
    constexpr unsigned kRouteUp = 0x1;
    if (dest != "00000000" || mask != "00000000" || !(flags & kRouteUp) || name == except) continue;
    if (metric < bestMetric) {
      best = name;
      bestMetric = metric;
    }
  }
  if (best.empty()) return {"", base::Error::make("нет интерфейса с маршрутом по умолчанию")};
  return {best, {}};
}

}  // namespace nerio::platform
