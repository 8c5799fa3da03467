/*
 * Points the settings of this process at the double and the DNS peer, and puts the old ones back
 * at the end. The constructor starts the peer with the API and site names and copies the old
 * settings before it replaces them. The destructor closes pooled connections first, while the
 * servers still run, because the members end only after its body.
 */
#include "doubles/service/service_env.h"

#include "acct/client.h"

namespace nerio::doubles {

namespace {
std::vector<std::string> allNames() {
  auto n = ServiceDouble::apiHostNames();
  n.push_back(ServiceDouble::siteHostName());
  return n;
}
}  // namespace

base::Json settingsFileJson(const base::Settings& s) {
  return {{"apiHosts", s.apiHosts},           {"siteHost", s.siteHost},         {"channelListURLs", s.channelListURLs},
          {"channelListKey", s.channelListKey}, {"dnsResolver", s.dnsResolver}, {"caFile", s.caFile}};
}

ServiceEnv::ServiceEnv() : dns(allNames()), saved_(base::settings()) {
  base::Settings s = svc.settings(saved_);
  s.dnsResolver = dns.resolver();
  base::setSettings(s);
}

base::Json ServiceEnv::engineSettings() const { return settingsFileJson(base::settings()); }

ServiceEnv::~ServiceEnv() {
  // The client's pooled connections would hold the servers' threads.
  acct::closeIdleConnections();
  base::setSettings(saved_);
}

}  // namespace nerio::doubles
