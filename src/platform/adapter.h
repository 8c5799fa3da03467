// The virtual adapter of whole-computer mode. The core creates the
// interface and brings it up, nothing more: its address, the routes that
// send the computer's IPv4 traffic into it and its DNS server are set here.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace nerio::platform {

struct AdapterSetup {
  std::string name;           // the interface the core creates ("Nerio")
  std::string address;        // the computer's own address on it, IPv4
  int prefixLength = 32;      // of `address`
  std::string dnsServer;      // IPv4 address of its DNS server ("" for none)
  std::chrono::milliseconds appearWithin{0};  // how long the interface may take to show up
};

// Waits at most `appearWithin` for the interface, then gives it the
// address, routes 0.0.0.0/1 and 128.0.0.0/1 into it and, where the system
// keeps DNS servers per interface (Windows), names its DNS server. The
// default route stays as it was, so that everything returns to it when the
// core and its adapter go away. Steps already in place count as done. The
// error names the step that failed. Linux keeps its resolver configuration
// (the user's) untouched.
base::Error setUpAdapter(const AdapterSetup& setup);

// The interface that carries the default IPv4 route now (the one of
// lowest metric), by the name the core's "interface" socket option takes:
// the friendly name on Windows ("Ethernet", "Wi-Fi"), the kernel's name
// elsewhere ("eth0"). `except` is never the answer (the adapter itself).
// An error when no interface carries a default route.
base::Result<std::string> defaultRouteInterface(const std::string& except);

}  // namespace nerio::platform
