/*
 * Reads and changes the proxy settings by running a separate "reg" process for each value. Writes
 * ignore failures, so a caller learns the real outcome only by reading the value back. Both
 * switching functions announce the change last, once the values are written.
 */
#include "engine/sysproxy.h"

#include "base/strings.h"
#include "platform/inet_settings.h"
#include "platform/process.h"

namespace nerio::engine {

void reg(const std::vector<std::string>& args) { platform::runTool("reg", args); }

std::string regQuery(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"query"};
  full.insert(full.end(), args.begin(), args.end());
  platform::ToolResult r = platform::runTool("reg", full);
  if (r.err) return "";
  return r.output;
}

std::string regValue(const std::string& output, const std::string& name) {
  for (const auto& line : base::split(output, "\n")) {
    if (!base::contains(line, name)) continue;
    auto f = base::fields(line);
    // A value line has a name, a type and data. An empty value leaves two fields and is passed
    // over, so it reads as "".
    if (f.size() > 2) return f.back();
  }
  return "";
}

void notifyProxyChanged() { platform::notifyProxyChanged(); }

void setSystemProxy(const std::string& address) {
  reg({"add", kInternetSettingsKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", address, "/f"});
  reg({"add", kInternetSettingsKey, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", kProxyBypass, "/f"});
  // Switched on last, so the proxy is not enabled while the old address or bypass list is still in
  // place.
  reg({"add", kInternetSettingsKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"});
  notifyProxyChanged();
}

void clearSystemProxy() {
  reg({"add", kInternetSettingsKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"});
  notifyProxyChanged();
}

std::string currentProxy() { return regValue(regQuery({kInternetSettingsKey, "/v", "ProxyServer"}), "ProxyServer"); }

void clearStaleProxy(const std::string& address) {
  // The address is compared first, so a proxy set by the user or another program is left alone.
  if (currentProxy() == address) clearSystemProxy();
}

}  // namespace nerio::engine
