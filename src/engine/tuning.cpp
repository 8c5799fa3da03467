#include "engine/tuning.h"

#include <filesystem>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <variant>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "engine/core_forms.h"
#include "engine/filename.h"
#include "platform/files.h"

namespace nerio::engine {

using base::Json;

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool has(const std::optional<std::set<std::string>>& codes, const std::string& code) {
  return !codes || codes->count(code) > 0;
}

// Where a list entry stands: the direct lists that the document builder
// already clears of data-file entries when the files are missing, or the
// lists that reach the core as they are.
enum class Place { DirectLists, AsWritten };

// A domain matcher ("full:", "domain:", "geosite:" …) of a routing rule or
// of the direct DNS server.
bool domainAccepted(const std::string& d, const CoreData& data, Place place) {
  if (base::startsWith(d, "geosite:")) {
    if (!data.geoFiles) return place == Place::DirectLists;
    std::string code = d.substr(8);
    return has(data.geositeCodes, upper(code.substr(0, code.find('@'))));
  }
  // Further data files beside the core are none of ours.
  if (base::startsWith(d, "ext:") || base::startsWith(d, "ext-domain:")) return false;
  if (base::startsWith(d, "dotless:")) return d.find('.', 8) == std::string::npos;
  return true;
}

// An entry of a routing rule's "ip" list.
bool ipAccepted(const std::string& ip, const CoreData& data, Place place) {
  if (base::startsWith(ip, "geoip:")) {
    std::string code = ip.substr(base::startsWith(ip, "geoip:!") ? 7 : 6);
    if (code.empty()) return false;
    if (!data.geoFiles) return place == Place::DirectLists;
    return has(data.geoipCodes, upper(code));
  }
  if (base::startsWith(ip, "ext:") || base::startsWith(ip, "ext-ip:")) return false;
  return coreform::networkAccepted(ip);
}

class Checker {
 public:
  explicit Checker(const CoreData& data) : data_(data) {}

  std::vector<Dropped> dropped;

  // Replaces a refused setting by its default.
  template <class T>
  void setting(const char* key, T& value, bool accepted, const T& fallback) {
    if (accepted) return;
    dropped.push_back(Dropped{"", key, base::dumpJson(Json(value)), base::dumpJson(Json(fallback))});
    value = fallback;
  }

  // Drops the refused entries of a list.
  template <class Accepts>
  void list(const char* key, std::vector<std::string>& values, Accepts accepts) {
    std::erase_if(values, [&](const std::string& v) {
      if (accepts(v)) return false;
      dropped.push_back(Dropped{"", key, base::dumpJson(Json(v)), ""});
      return true;
    });
  }

  void xmux(std::map<std::string, acct::XmuxValue>& x) {
    auto range = [](const acct::XmuxValue& v) {
      if (const int64_t* n = std::get_if<int64_t>(&v)) return coreform::int32Range(*n);
      return coreform::int32Range(std::get<std::string>(v));
    };
    auto entryText = [](const std::string& key, const acct::XmuxValue& v) {
      Json j = Json::object();
      if (const int64_t* n = std::get_if<int64_t>(&v)) j[key] = *n;
      else j[key] = std::get<std::string>(v);
      return base::dumpJson(j);
    };
    for (auto it = x.begin(); it != x.end();) {
      if (range(it->second)) {
        ++it;
        continue;
      }
      dropped.push_back(Dropped{"", "xmux", entryText(it->first, it->second), ""});
      it = x.erase(it);
    }
    // The core takes a limit on connections or one on streams per
    // connection, never both; the one on streams is the kind its own
    // defaults use, so it stays.
    auto conc = x.find("maxConcurrency"), conns = x.find("maxConnections");
    if (conc != x.end() && conns != x.end() && range(conc->second)->to > 0 && range(conns->second)->to > 0) {
      dropped.push_back(Dropped{"", "xmux", entryText(conns->first, conns->second), ""});
      x.erase(conns);
    }
  }

  // The extra rules: refused entries go; a rule that would match more
  // than it did without them, or that the core refuses whole, goes whole.
  void rules(std::vector<Json>& rules) {
    std::erase_if(rules, [&](Json& rule) {
      const Json given = rule;
      std::vector<Dropped> entries;
      bool whole = false;
      for (const std::string key : {"ip", "domain"}) {
        auto it = rule.find(key);
        if (it == rule.end()) continue;
        Json kept = Json::array();
        if (it->is_array()) {
          for (const auto& v : *it) {
            bool ok = v.is_string() && (key == "ip" ? ipAccepted(v.get<std::string>(), data_, Place::AsWritten)
                                                    : domainAccepted(v.get<std::string>(), data_, Place::AsWritten));
            if (ok) kept.push_back(v);
            else entries.push_back(Dropped{"", "extraRules", base::dumpJson(v), ""});
          }
        }
        // An empty list matches nothing to the service, while the core
        // either refuses the rule or leaves the matcher out of it.
        if (kept.empty()) whole = true;
        *it = std::move(kept);
      }
      auto port = rule.find("port");
      if (port != rule.end() && !(port->is_string() && coreform::portListAccepted(port->get<std::string>())))
        whole = true;
      if (whole) {
        dropped.push_back(Dropped{"", "extraRules", base::dumpJson(given), ""});
        return true;
      }
      dropped.insert(dropped.end(), entries.begin(), entries.end());
      return false;
    });
  }

 private:
  const CoreData& data_;
};

}  // namespace

CheckedTuning checkTuning(acct::Remote r, std::vector<chans::Node> servers, const CoreData& data) {
  const acct::Remote defaults = acct::BuiltinRemote();
  Checker c(data);

  auto padding = coreform::int32Range(r.xPadding);
  c.setting("xPadding", r.xPadding,
            r.xPadding.empty() || (padding && ((padding->from == 0 && padding->to == 0) || padding->from > 0)),
            defaults.xPadding);
  c.xmux(r.xmux);

  // The fragment outbound is in every document, used or not.
  if (!r.fragmentPackets.empty() && base::toLowerAscii(r.fragmentPackets) != "tlshello") {
    auto packets = coreform::rangeText(r.fragmentPackets);
    c.setting("fragmentPackets", r.fragmentPackets, packets && packets->first != 0, defaults.fragmentPackets);
  }
  auto length = coreform::int32Range(r.fragmentLength);
  c.setting("fragmentLength", r.fragmentLength, length && length->from >= 1, defaults.fragmentLength);
  c.setting("fragmentInterval", r.fragmentInterval, coreform::int32Range(r.fragmentInterval).has_value(),
            defaults.fragmentInterval);

  c.setting("dnsDirect", r.dnsDirect, r.dnsDirect.empty() || coreform::dnsAddressAccepted(r.dnsDirect),
            defaults.dnsDirect);
  c.list("dnsOther", r.dnsOther, [](const std::string& s) { return coreform::dnsAddressAccepted(s); });
  if (r.dnsOther.empty()) r.dnsOther = defaults.dnsOther;

  auto directDomain = [&](const std::string& d) { return domainAccepted(d, data, Place::DirectLists); };
  c.list("ruZones", r.ruZones, directDomain);
  c.list("ruServices", r.ruServices, directDomain);
  c.list("directServices", r.directServices,
         [&](const std::string& d) { return domainAccepted(d, data, Place::AsWritten); });
  c.list("ruIps", r.ruIps, [&](const std::string& ip) { return ipAccepted(ip, data, Place::DirectLists); });
  c.rules(r.extraRules);

  for (chans::Node& n : servers) {
    // Every transport but ws gets xhttp settings, and the core reads them
    // whatever the transport.
    if (n.Net == "ws" || coreform::xhttpModeAccepted(n.Mode)) continue;
    c.dropped.push_back(Dropped{n.Tag, "mode", base::dumpJson(Json(n.Mode)), base::dumpJson(Json("auto"))});
    n.Mode.clear();
  }
  return CheckedTuning{std::move(r), std::move(servers), std::move(c.dropped)};
}

std::string droppedLine(const Dropped& d) {
  std::string where = d.server.empty() ? "настройки" : "сервер " + d.server;
  return where + ": " + d.key + " " + d.value + " — ядро такое не примет, " +
         (d.kept.empty() ? "пропускаю" : "оставляю " + d.kept);
}

std::optional<std::set<std::string>> datCodes(const std::string& path) {
  std::ifstream f(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  if (!f) return std::nullopt;
  std::set<std::string> codes;
  bool any = false;
  // Entries as the core walks them: one tag byte, the length as a varint,
  // then the entry, which opens with its code's tag, length and bytes.
  while (f.get() != EOF) {
    uint64_t len = 0;
    int shift = 0;
    int b = 0;
    do {
      b = f.get();
      if (b == EOF || shift > 63) return any ? std::optional(codes) : std::nullopt;
      len |= static_cast<uint64_t>(b & 0x7F) << shift;
      shift += 7;
    } while (b & 0x80);
    if (len == 0 || len > static_cast<uint64_t>(std::numeric_limits<std::streamoff>::max())) break;
    char head[2];
    if (len < 2 || !f.read(head, 2)) break;
    auto codeLen = static_cast<unsigned char>(head[1]);
    uint64_t skip = len - 2;
    if (codeLen < 0x80 && codeLen > 0 && len >= 2u + codeLen) {
      std::string code(codeLen, '\0');
      if (!f.read(code.data(), codeLen)) break;
      codes.insert(std::move(code));
      skip -= codeLen;
    }
    any = true;
    if (!f.seekg(static_cast<std::streamoff>(skip), std::ios::cur)) break;
  }
  if (!any) return std::nullopt;
  return codes;
}

CoreData coreDataBeside(const std::string& xrayPath) {
  struct Known {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type time{};
    std::optional<std::set<std::string>> codes;
  };
  static std::mutex mu;
  static std::map<std::string, Known> known;
  auto codesOf = [&](const std::string& path) -> std::optional<std::set<std::string>> {
    std::error_code ec;
    std::filesystem::path p(std::u8string(path.begin(), path.end()));
    auto size = std::filesystem::file_size(p, ec);
    if (ec) return std::nullopt;
    auto time = std::filesystem::last_write_time(p, ec);
    if (ec) return std::nullopt;
    std::lock_guard<std::mutex> l(mu);
    auto it = known.find(path);
    if (it != known.end() && it->second.size == size && it->second.time == time) return it->second.codes;
    Known k{size, time, datCodes(path)};
    known[path] = k;
    return k.codes;
  };
  std::string folder = platform::dirName(xrayPath);
  CoreData d;
  std::string geoip = filename::in(folder, filename::kGeoIP), geosite = filename::in(folder, filename::kGeoSite);
  d.geoFiles = platform::fileExists(geoip) && platform::fileExists(geosite);
  if (d.geoFiles) {
    d.geoipCodes = codesOf(geoip);
    d.geositeCodes = codesOf(geosite);
  }
  return d;
}

}  // namespace nerio::engine
