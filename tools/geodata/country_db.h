// The address ranges that a legacy MaxMind country database (Debian's
// geoip-database) gives to one country, read through libgeoip.
#pragma once

#include <string>
#include <vector>

#include "cidr.h"

namespace geodata {

// Fills *out with the ranges the database at `path` gives to `code` (a
// two-letter code as libgeoip knows it, e.g. "RU"); `bits` is 32 for the
// IPv4 database, 128 for the IPv6 one. Returns false and says why in *err
// when the file cannot be read, is not a country database of that family
// or the code is unknown. A code without addresses gets an empty list.
bool CountryRanges(const std::string& path, int bits, const std::string& code, std::vector<Range>* out,
                   std::string* err);

}  // namespace geodata
