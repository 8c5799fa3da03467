// Settings of the build: every per-build value (the service's hosts and
// addresses, the channel-list key, public probe endpoints, the page's
// links) in one record with compiled-in defaults.
//
// The service's own data carries clearly marked placeholder values until
// the service hands over its own. For tests against local doubles, a JSON
// file named by the environment variable NERIO_SETTINGS overrides any
// value by key; unknown keys are ignored.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace nerio::base {

struct Settings {
  // Service API hosts, tried in this order; each may carry ":port".
  std::vector<std::string> apiHosts;
  std::string siteHost;
  std::vector<std::string> channelListURLs;  // 4
  std::string channelListKey;                // Ed25519 public key, base64
  std::string dnsResolver;                   // "IP:port" of the account client's resolver
  std::string caFile;                        // extra CA bundle ("" = system only)
  std::string coreURL;
  std::string coreSHA256;  // hex
  std::vector<std::string> probeURLs;     // 2
  std::vector<std::string> internetURLs;  // 2
  std::vector<std::string> bigProbeURLs;  // 3
  std::string dnsCheckDomain;
  std::string tunDNS;  // "IP:port" of the adapter's DNS server, answered by the core
  std::string nameCheckHost;
  std::string botUrl;
  std::string siteBuy;
  std::string telegramPrefix;
  std::string sitePrefix;
  // Self-test.
  std::string connectivityURL;
  std::string russianURL;
  std::string telegramHost;
  std::string telegramAddr;
  // Built-in servers: link templates with "__KEY__", and withdrawn
  // addresses (address → note; only membership matters).
  std::vector<std::string> builtinLinks;
  std::map<std::string, std::string> retiredHosts;
  // Defaults of the remote settings.
  std::vector<std::string> dnsOther;  // DNS-over-HTTPS resolver URLs
  std::string dnsDirect;              // plain DNS resolver for direct names
  std::string failoverUrl;
  std::vector<std::string> ruServiceDomains;  // 10 "domain:" matchers
  // For tests only: every time limit of the account client (connect, TLS,
  // whole request, each call's own limit) multiplied by this, so that a
  // server that never finishes is given up on in seconds. The product
  // keeps 1; the key accepts a number above 0 and at most 1.
  double acctTimeScale = 1;
};

// The settings in force. Defaults until loadSettingsOverride succeeds.
const Settings& settings();
// The compiled-in defaults.
Settings defaultSettings();
// Applies the NERIO_SETTINGS file when the variable is set. A file that
// cannot be read or parsed is an error and leaves the defaults in force.
Error loadSettingsOverride();
// Applies overrides from a JSON text (exposed for tests).
Error applySettingsJson(Settings& s, const std::string& text);
// Replaces the settings in force (tests).
void setSettings(const Settings& s);

}  // namespace nerio::base
