#include "country_db.h"

#include <GeoIP.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace geodata {
namespace {

struct CloseDb {
  void operator()(GeoIP* gi) const { GeoIP_delete(gi); }
};

// A sound database has a few hundred thousand leaves; a damaged one could
// send the walk through billions of single addresses.
constexpr long kMaxBlocks = 20'000'000;

int Lookup(GeoIP* gi, int bits, U128 address, int* netmask) {
  GeoIPLookup gl{};
  int id;
  if (bits == 32) {
    id = GeoIP_id_by_ipnum_gl(gi, static_cast<unsigned long>(address), &gl);
  } else {
    geoipv6_t a{};
    for (int i = 15; i >= 0; --i) {
      a.s6_addr[i] = static_cast<unsigned char>(address & 0xff);
      address >>= 8;
    }
    id = GeoIP_id_by_ipnum_v6_gl(gi, a, &gl);
  }
  *netmask = gl.netmask;
  return id;
}

// IPv6 blocks that embed an IPv4 address (::/8 with the IPv4-mapped and
// -compatible forms, Teredo's 2001::/32, 6to4's 2002::/16), which the IPv6
// database fills from the IPv4 one. They say nothing the IPv4 blocks do
// not, and a walk through Teredo's mirror alone had not ended after 30
// million lookups, where all the rest takes under a million.
struct Skip {
  U128 base;
  int prefix;
};
const Skip kEmbedsIpv4[] = {
    {0, 8},
    {U128{0x20010000} << 96, 32},
    {U128{0x2002} << 112, 16},
};

}  // namespace

bool CountryRanges(const std::string& path, int bits, const std::string& code, std::vector<Range>* out,
                   std::string* err) {
  // libgeoip's own complaint about a missing file is a bare line on stderr;
  // ours names the file and the reason.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    *err = "cannot read the GeoIP database " + path + ": " + std::strerror(errno);
    return false;
  }
  std::unique_ptr<GeoIP, CloseDb> gi(GeoIP_open(path.c_str(), GEOIP_MEMORY_CACHE | GEOIP_SILENCE));
  if (!gi) {
    *err = path + " is not a database libgeoip can open";
    return false;
  }
  int edition = GeoIP_database_edition(gi.get());
  bool fits = bits == 32 ? (edition == GEOIP_COUNTRY_EDITION || edition == GEOIP_LARGE_COUNTRY_EDITION)
                         : (edition == GEOIP_COUNTRY_EDITION_V6 || edition == GEOIP_LARGE_COUNTRY_EDITION_V6);
  if (!fits) {
    *err = path + " is not an " + (bits == 32 ? "IPv4" : "IPv6") + " country database (edition " +
           std::to_string(edition) + ")";
    return false;
  }
  int want = GeoIP_id_by_code(code.c_str());
  if (want <= 0) {
    *err = "libgeoip knows no country code \"" + code + "\"";
    return false;
  }

  // The database is a binary tree of prefixes; each lookup reports the
  // depth of the leaf it ended in, so one lookup per leaf walks the whole
  // address space in order.
  const U128 top = bits == 32 ? U128{0xffffffffu} : ~U128{0};
  std::vector<Range> found;
  U128 at = 0;
  for (long blocks = 0;; ++blocks) {
    if (blocks == kMaxBlocks) {
      *err = path + " splits the address space into more than " + std::to_string(kMaxBlocks) +
             " blocks; is it damaged?";
      return false;
    }
    if (bits == 128) {
      bool skipped = false;
      for (const Skip& k : kEmbedsIpv4) {
        Range r = ToRange(Cidr{k.base, k.prefix}, 128);
        if (at >= r.first && at <= r.last) {
          at = r.last + 1;
          skipped = true;
        }
      }
      if (skipped) continue;
    }
    int netmask = 0;
    int id = Lookup(gi.get(), bits, at, &netmask);
    // libgeoip answers the all-zero address without looking (no country,
    // no depth); it belongs to no country, so it is stepped over alone.
    if (at == 0 && netmask == 0) netmask = bits;
    if (netmask < 1 || netmask > bits) {
      *err = path + " answered with a prefix length of " + std::to_string(netmask) + "; is it damaged?";
      return false;
    }
    int host_bits = bits - netmask;
    U128 mask = host_bits >= 128 ? ~U128{0} : (U128{1} << host_bits) - 1;
    U128 end = at | mask;
    if (id == want) found.push_back(Range{at, end});
    if (end == top) break;
    at = end + 1;
  }
  *out = Merge(std::move(found));
  return true;
}

}  // namespace geodata
