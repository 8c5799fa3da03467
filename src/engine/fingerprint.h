// The network the computer is on, as a text: the key of the per-network
// server memories.
#pragma once

#include <string>
#include <vector>

#include "platform/net.h"

namespace nerio::engine {

// "NAME=NETWORK" for every IPv4 address of every interface in
// `interfaces` that is up, not loopback and not the engine's own adapter
// "Nerio"; link-local addresses (169.254.0.0/16) are left out. Entries are
// sorted bytewise and joined by ","; no such address gives "". The engine
// asks its Env for the interfaces (netFingerprint in env.h).
std::string fingerprintOf(const std::vector<platform::Interface>& interfaces);

}  // namespace nerio::engine
