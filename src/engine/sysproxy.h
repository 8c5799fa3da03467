// The per-user system proxy (Internet settings in the registry), written
// through the "reg" tool and announced through WinINet.
#pragma once

#include <string>
#include <vector>

namespace nerio::engine {

inline constexpr const char* kInternetSettingsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* kProxyBypass =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>";

// Runs "reg" with the arguments and waits; the result is ignored.
void reg(const std::vector<std::string>& args);
// Runs "reg query" with the arguments; its output, or "" when it failed.
std::string regQuery(const std::vector<std::string>& args);
// Picks a value out of "reg query" output: the last field of the first line
// that holds the name and has more than two fields.
std::string regValue(const std::string& output, const std::string& name);
void notifyProxyChanged();
// Points the system proxy at `address` and switches it on.
void setSystemProxy(const std::string& address);
// Switches the system proxy off; the address and bypass list stay.
void clearSystemProxy();
// The current "ProxyServer" value, "" when none.
std::string currentProxy();
// Switches the proxy off when it points at `address` (left by an earlier
// run that ended without disconnecting).
void clearStaleProxy(const std::string& address);

}  // namespace nerio::engine
