// The virtual adapter of whole-computer mode, in one place: its name, its
// address, its DNS server, the set-up the engine finishes once the core has
// made it, and what the core's document needs so that the core's own
// connections never enter it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "chans/channels.h"

namespace nerio::engine {

inline constexpr const char* kAdapterName = "Nerio";
// The computer's address on the adapter; the core answers on the others of
// the /30 (its DNS server is one of them).
inline constexpr const char* kAdapterAddress = "172.19.0.1";
inline constexpr int kAdapterPrefix = 30;
// How long a started core may take to show its adapter to the system.
inline constexpr std::chrono::milliseconds kAdapterAppearWithin{5000};

// The adapter's DNS server as the tunDNS setting gives it ("IP:port"; port
// 53 when none is written): the core answers there, the adapter checks ask
// there, Windows is told to use it.
struct AdapterDNS {
  std::string host;
  int port = 53;
};
AdapterDNS adapterDNS();

// Gives the adapter its address, the routes of all IPv4 and its DNS server,
// waiting at most `appearWithin` for the core to make it. The error says
// which step failed.
base::Error setUpAdapter(std::chrono::milliseconds appearWithin);

// Binds every outbound of the core's document that leaves the computer to
// the interface `uplink` (the socket option "interface"): all but
// "blackhole" and "dns", and but those that dial through another outbound
// ("dialerProxy"), whose binding belongs to that one. Nothing when `uplink`
// is empty.
void bindToUplink(base::Json& outbounds, const std::string& uplink);

// The host names among the servers' hosts, each once, as "full:" matchers,
// in order: `connected`, `partner` (when it has a host), then `nodes`.
std::vector<std::string> serverNameMatchers(const chans::Node& connected, const chans::Node* partner,
                                            const std::vector<chans::Node>& nodes);

// The DNS server entry that resolves the servers' host names through the
// direct resolver `dnsDirect`: in whole-computer mode the core's own look-up
// of its server's name goes to the adapter's DNS, and from there through the
// server itself, which cannot be reached before its name is known. Null
// when there is nothing to resolve or no direct resolver.
base::Json serverNameResolver(const std::string& dnsDirect, const std::vector<std::string>& matchers);

}  // namespace nerio::engine
