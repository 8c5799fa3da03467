// Address blocks as numbers, so that ranges can be joined and cut into the
// fewest CIDR blocks. An address family is named by its width in bits: 32
// for IPv4 (the address in the low bits), 128 for IPv6.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace geodata {

__extension__ typedef unsigned __int128 U128;

struct Cidr {
  U128 base = 0;
  int prefix = 0;
};

// Both ends included, so that a range may reach the family's last address.
struct Range {
  U128 first = 0;
  U128 last = 0;
};

// Reads "a.b.c.d/n" or "x:y::z/n". The length is required and the address
// must be the block's first one (no bits set past the length): a list that
// says 10.1.0.0/8 is more likely a typing error than a wish for 10/8.
// Returns false and says why in *err when the text is not such a block.
bool ParseCidr(std::string_view text, int* bits, Cidr* out, std::string* err);

Range ToRange(Cidr c, int bits);

// Sorted, with overlapping and adjacent ranges joined into one.
std::vector<Range> Merge(std::vector<Range> ranges);

// The fewest CIDR blocks that together cover exactly the range, in order.
std::vector<Cidr> ToCidrs(Range r, int bits);

// The address in network byte order: 4 bytes or 16.
std::string AddressBytes(U128 address, int bits);

// "a.b.c.d/n" or the shortest IPv6 form, for text output.
std::string Format(Cidr c, int bits);

}  // namespace geodata
