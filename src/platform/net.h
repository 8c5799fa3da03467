// The computer's network interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nerio::platform {

struct IPv4Net {
  uint8_t ip[4];
  uint8_t mask[4];
};
struct Interface {
  std::string name;  // Windows: the adapter's friendly name ("Ethernet", "Nerio")
  bool up = false;
  bool loopback = false;
  std::vector<IPv4Net> v4;
};
std::vector<Interface> interfaces();

}  // namespace nerio::platform
