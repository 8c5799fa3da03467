// The network fingerprint: which interfaces and addresses make it up.
#include "engine/env.h"
#include "engine/fingerprint.h"
#include "platform/net.h"

#include <gtest/gtest.h>

using nerio::engine::fingerprintOf;
using nerio::platform::Interface;
using nerio::platform::IPv4Net;

namespace {

// Octets are placed by position into a zeroed struct, so a shorter list leaves zeros at the end.
IPv4Net net(std::initializer_list<int> ip, std::initializer_list<int> mask) {
  IPv4Net n{};
  int i = 0;
  for (int b : ip) n.ip[i++] = static_cast<uint8_t>(b);
  i = 0;
  for (int b : mask) n.mask[i++] = static_cast<uint8_t>(b);
  return n;
}

Interface iface(std::string name, std::vector<IPv4Net> v4, bool up = true, bool loopback = false) {
  Interface it;
  it.name = std::move(name);
  it.up = up;
  it.loopback = loopback;
  it.v4 = std::move(v4);
  return it;
}

TEST(FingerprintTest, Table) {
  struct Case {
    const char* name;
    std::vector<Interface> ifs;
    std::string want;
  };
  const Case cases[] = {
      {"no interfaces", {}, ""},
      {"the network address, not the host's",
       {iface("Ethernet", {net({192, 168, 1, 37}, {255, 255, 255, 0})})},
       "Ethernet=192.168.1.0"},
      {"down, loopback and the engine's own adapter are left out",
       {iface("Down", {net({10, 0, 0, 5}, {255, 0, 0, 0})}, false),
        iface("lo", {net({127, 0, 0, 1}, {255, 0, 0, 0})}, true, true),
        iface("Nerio", {net({172, 19, 0, 1}, {255, 255, 255, 252})}),
        iface("nerio", {net({172, 19, 0, 1}, {255, 255, 255, 252})})},
       "nerio=172.19.0.0"},
      {"link-local addresses are skipped, others of the same interface kept",
       {iface("Wi-Fi", {net({169, 254, 10, 20}, {255, 255, 0, 0}), net({10, 1, 2, 3}, {255, 255, 0, 0})})},
       "Wi-Fi=10.1.0.0"},
      {"an interface with no IPv4 address adds nothing", {iface("tun6", {})}, ""},
      {"entries sorted bytewise across interfaces",
       {iface("b", {net({10, 0, 0, 1}, {255, 0, 0, 0})}), iface("Z", {net({192, 0, 2, 2}, {255, 255, 255, 0})}),
        iface("a", {net({172, 16, 5, 4}, {255, 240, 0, 0}), net({1, 2, 3, 4}, {255, 255, 255, 255})})},
       "Z=192.0.2.0,a=1.2.3.4,a=172.16.0.0,b=10.0.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprintOf(c.ifs), c.want) << c.name;
}

// Holds on any machine since it compares two readings rather than a fixed text; both must see the
// same interfaces, so they are taken back to back.
TEST(FingerprintTest, ThisMachineIsReadThroughThePlatformLayer) {
  EXPECT_EQ(nerio::engine::netFingerprint(nerio::engine::realEnv()), fingerprintOf(nerio::platform::interfaces()));
}

}  // namespace
