// The parts of the service double that are the same in the test's own
// process and in the remote build: the host names, what a recorded
// request answers, the settings that point the client at the double, and
// the DNS peer's address.
#include <sodium.h>

#include "base/strings.h"
#include "doubles/service/dns_peer.h"
#include "doubles/service/service_double.h"

namespace nerio::doubles {

std::string base64(const std::string& bytes) {
  // The length macro counts a terminating zero: 32 bytes need 45 characters here, and the resize
  // below leaves 44.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

namespace {
// Read in both directions by the two functions below. A mode without a row would be turned into
// "none" by hostileName, so a new mode needs its row here.
const std::pair<Hostile, const char*> kHostileNames[] = {
    {Hostile::None, "none"},         {Hostile::Garbage, "garbage"},
    {Hostile::Huge, "huge"},         {Hostile::Endless, "endless"},
    {Hostile::Held, "held"},         {Hostile::Drip, "drip"},
    {Hostile::PlainRedirect, "plainRedirect"}, {Hostile::BadSignature, "badSignature"},
    {Hostile::OlderList, "olderList"},
};
}  // namespace

std::string hostileName(Hostile mode) {
  for (const auto& [m, name] : kHostileNames)
    if (m == mode) return name;
  return "none";
}

// The match is exact, including case; on false, mode keeps the value the caller gave it.
bool hostileFrom(const std::string& name, Hostile& mode) {
  for (const auto& [m, n] : kHostileNames) {
    if (name == n) {
      mode = m;
      return true;
    }
  }
  return false;
}

// Names compare without regard to ASCII case and the first match in recorded order wins. An absent
// header and an empty one both give "", so use hasHeader to tell them apart.
std::string Recorded::header(const std::string& name) const {
  std::string want = base::toLowerAscii(name);
  for (const auto& [k, v] : headers)
    if (base::toLowerAscii(k) == want) return v;
  return "";
}

bool Recorded::hasHeader(const std::string& name) const {
  std::string want = base::toLowerAscii(name);
  for (const auto& h : headers)
    if (base::toLowerAscii(h.first) == want) return true;
  return false;
}

std::string Recorded::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

// The order matters: settings() takes the first three by index for its channel list URLs, so the
// list must not get shorter than that.
std::vector<std::string> ServiceDouble::apiHostNames() { return {"api1.test", "api2.test", "api3.test", "api4.test"}; }
std::string ServiceDouble::siteHostName() { return "site.test"; }

// A host the double does not play has port 0, so the result is then "name:0" and not an error.
std::string ServiceDouble::addr(const std::string& host) const { return host + ":" + std::to_string(port(host)); }

// Works on its own copy and replaces only the members that lead to the double; whatever else the
// caller set passes through.
base::Settings ServiceDouble::settings(base::Settings s) const {
  s.apiHosts.clear();
  for (const auto& n : apiHostNames()) s.apiHosts.push_back(addr(n));
  s.siteHost = addr(siteHostName());
  auto api = apiHostNames();
  // The site comes first with its own path, then three of the four API hosts under /app; the
  // fourth serves API calls only.
  s.channelListURLs = {"https://" + addr(siteHostName()) + "/channels.json",
                       "https://" + addr(api[0]) + "/app/channels.json",
                       "https://" + addr(api[1]) + "/app/channels.json",
                       "https://" + addr(api[2]) + "/app/channels.json"};
  // The public half of the key pair sign() uses, so lists signed by the double verify in the
  // client.
  s.channelListKey = publicKey_;
  s.caFile = caFile_;
  return s;
}

std::string DnsPeer::resolver() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace nerio::doubles
