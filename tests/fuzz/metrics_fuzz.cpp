// The core's metrics answer on arbitrary bytes: nothing crashes; a reading
// has both counters at 0 or more, no reading has both at 0. The first 16
// bytes, as two counters from 0 to the 64-bit limit, also come back exactly
// from an answer shaped as the core writes it; with 32 bytes, the second
// pair as the failover partner's counters comes back added to the first
// (halved again, so the sums stay within the limit).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "engine/probe.h"

using nerio::fuzz::check;
using nerio::engine::Traffic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Traffic t = nerio::engine::trafficFromMetrics(std::string_view(reinterpret_cast<const char*>(data), size));
  if (t.found) check(t.up >= 0 && t.down >= 0);
  else check(t.up == 0 && t.down == 0);

  if (size < 16) return 0;
  uint64_t up = 0, down = 0;
  std::memcpy(&up, data, 8);
  std::memcpy(&down, data + 8, 8);
  up >>= 1;
  down >>= 1;
  std::string answer = "{\"memstats\":{\"Alloc\":1},\"stats\":{\"inbound\":{\"socks\":{\"uplink\":1}},\"outbound\":{"
                       "\"direct\":{\"uplink\":0,\"downlink\":0},\"proxy\":{\"downlink\":" +
                       std::to_string(down) + ",\"uplink\":" + std::to_string(up) + "}}}}\n";
  Traffic got = nerio::engine::trafficFromMetrics(answer);
  check(got.found && got.up == static_cast<int64_t>(up) && got.down == static_cast<int64_t>(down));

  if (size < 32) return 0;
  uint64_t rup = 0, rdown = 0;
  std::memcpy(&rup, data + 16, 8);
  std::memcpy(&rdown, data + 24, 8);
  up >>= 1;
  down >>= 1;
  rup >>= 2;
  rdown >>= 2;
  std::string both = "{\"stats\":{\"outbound\":{\"proxy\":{\"downlink\":" + std::to_string(down) +
                     ",\"uplink\":" + std::to_string(up) + "},\"reserve\":{\"downlink\":" + std::to_string(rdown) +
                     ",\"uplink\":" + std::to_string(rup) + "}}}}\n";
  Traffic sum = nerio::engine::trafficFromMetrics(both);
  check(sum.found && sum.up == static_cast<int64_t>(up + rup) && sum.down == static_cast<int64_t>(down + rdown));
  return 0;
}
