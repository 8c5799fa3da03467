#include "cidr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace geodata {
namespace {

// All ones in the low n bits; n may be the whole width of U128.
U128 Ones(int n) { return n >= 128 ? ~U128{0} : (U128{1} << n) - 1; }

U128 FamilyMax(int bits) { return Ones(bits); }

int TrailingZeros(U128 v, int bits) {
  int n = 0;
  while (n < bits && ((v >> n) & 1) == 0) ++n;
  return n;
}

}  // namespace

bool ParseCidr(std::string_view text, int* bits, Cidr* out, std::string* err) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    *err = "\"" + std::string(text) + "\" has no prefix length (write e.g. 10.0.0.0/8)";
    return false;
  }
  std::string address(text.substr(0, slash));
  std::string_view length = text.substr(slash + 1);

  unsigned char raw[16];
  U128 value = 0;
  if (inet_pton(AF_INET, address.c_str(), raw) == 1) {
    *bits = 32;
    for (int i = 0; i < 4; ++i) value = value << 8 | raw[i];
  } else if (inet_pton(AF_INET6, address.c_str(), raw) == 1) {
    *bits = 128;
    for (int i = 0; i < 16; ++i) value = value << 8 | raw[i];
  } else {
    *err = "\"" + address + "\" is not an IPv4 or IPv6 address";
    return false;
  }

  int prefix = -1;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), prefix);
  if (length.empty() || ec != std::errc() || end != length.data() + length.size() || prefix < 0 ||
      prefix > *bits) {
    *err = "\"" + std::string(length) + "\" is not a prefix length from 0 to " + std::to_string(*bits);
    return false;
  }
  if ((value & Ones(*bits - prefix)) != 0) {
    *err = "\"" + std::string(text) + "\" has address bits set past its prefix length";
    return false;
  }
  *out = Cidr{value, prefix};
  return true;
}

Range ToRange(Cidr c, int bits) { return Range{c.base, c.base | Ones(bits - c.prefix)}; }

std::vector<Range> Merge(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> out;
  for (const Range& r : ranges) {
    // Adjacent means the next range starts right after the last address of
    // this one; a range ending at the top of the address space has no
    // "right after", hence the comparison written without +1 overflow.
    if (!out.empty() && (r.first <= out.back().last || r.first - 1 == out.back().last)) {
      out.back().last = std::max(out.back().last, r.last);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<Cidr> ToCidrs(Range r, int bits) {
  std::vector<Cidr> out;
  U128 at = r.first;
  for (;;) {
    // The largest block that starts at `at` (aligned) and stays in range.
    int size = TrailingZeros(at, bits);
    while (size > 0 && Ones(size) > r.last - at) --size;
    out.push_back(Cidr{at, bits - size});
    U128 end = at | Ones(size);
    if (end >= r.last || end == FamilyMax(bits)) break;
    at = end + 1;
  }
  return out;
}

std::string AddressBytes(U128 address, int bits) {
  std::string out(static_cast<size_t>(bits / 8), '\0');
  for (size_t i = out.size(); i-- > 0;) {
    out[i] = static_cast<char>(address & 0xff);
    address >>= 8;
  }
  return out;
}

std::string Format(Cidr c, int bits) {
  std::string raw = AddressBytes(c.base, bits);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(bits == 32 ? AF_INET : AF_INET6, raw.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(c.prefix);
}

}  // namespace geodata
