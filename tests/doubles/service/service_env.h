// The service double and the DNS peer together, with the settings of the
// build pointed at them for as long as the object lives. In the remote
// build (see service_double.h) they are service_double_server's, reset to
// a fresh state by the construction.
#pragma once

#include <string>

#include "base/json.h"
#include "base/settings.h"
#include "doubles/service/dns_peer.h"
#include "doubles/service/service_double.h"

namespace nerio::doubles {

// The members of a NERIO_SETTINGS file that point a program at the double,
// taken from `s` (the settings a ServiceEnv put in force): apiHosts,
// siteHost, channelListURLs, channelListKey, dnsResolver and caFile.
base::Json settingsFileJson(const base::Settings& s);

class ServiceEnv {
 public:
  ServiceEnv();
  ~ServiceEnv();  // restores the settings in force before
  ServiceEnv(const ServiceEnv&) = delete;
  ServiceEnv& operator=(const ServiceEnv&) = delete;

  bool ok() const { return svc.ok() && dns.ok(); }
  std::string error() const { return svc.ok() ? dns.error() : svc.error(); }
  // The members of a settings file (NERIO_SETTINGS) that point an engine
  // of its own process at the double and the DNS peer: the API hosts, the
  // site, the channel-list addresses and key, the resolver and the CA.
  base::Json engineSettings() const;

  ServiceDouble svc;
  DnsPeer dns;

 private:
  base::Settings saved_;
};

}  // namespace nerio::doubles
