#include "engine/adapter.h"

#include "base/settings.h"
#include "base/strings.h"
#include "platform/adapter.h"

namespace nerio::engine {

AdapterDNS adapterDNS() {
  const std::string& text = base::settings().tunDNS;
  AdapterDNS d;
  size_t colon = text.rfind(':');
  long long port = 0;
  if (colon != std::string::npos && text.find(':') == colon && base::parseInt64(text.substr(colon + 1), port) &&
      port > 0 && port < 65536) {
    d.host = text.substr(0, colon);
    d.port = static_cast<int>(port);
  } else {
    d.host = text;
  }
  return d;
}

base::Error setUpAdapter(std::chrono::milliseconds appearWithin) {
  platform::AdapterSetup s;
  s.name = kAdapterName;
  s.address = kAdapterAddress;
  s.prefixLength = kAdapterPrefix;
  s.dnsServer = adapterDNS().host;
  s.appearWithin = appearWithin;
  return platform::setUpAdapter(s);
}

void bindToUplink(base::Json& outbounds, const std::string& uplink) {
  if (uplink.empty() || !outbounds.is_array()) return;
  for (base::Json& o : outbounds) {
    if (!o.is_object()) continue;
    std::string protocol = o.value("protocol", "");
    // These two never open a connection of their own.
    if (protocol == "blackhole" || protocol == "dns") continue;
    base::Json& stream = o["streamSettings"];
    if (!stream.is_object()) stream = base::Json::object();
    base::Json& sockopt = stream["sockopt"];
    if (!sockopt.is_object()) sockopt = base::Json::object();
    if (sockopt.contains("dialerProxy")) continue;
    sockopt["interface"] = uplink;
  }
}

}  // namespace nerio::engine
