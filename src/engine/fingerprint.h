// The network the computer is on, as a text: the key of the per-network
// server memories.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/net.h"

namespace nerio::engine {

// "NAME=NETWORK" for every IPv4 address of every interface that is up, not
// loopback and not the engine's own adapter "Nerio"; link-local addresses
// (169.254.0.0/16) are left out. Entries are sorted bytewise and joined by
// ","; no such address gives "". Safe from any thread.
std::string netFingerprint();
// Replaces the system's interface list behind netFingerprint, so that a
// test can move the computer to another network; null restores it.
void setInterfaceSource(std::function<std::vector<platform::Interface>()> source);
// The same for a given list of interfaces.
std::string fingerprintOf(const std::vector<platform::Interface>& interfaces);

}  // namespace nerio::engine
