// IP addresses written as text. One reader for every place that must tell
// an address from a host name: share links, the core's routing rules, the
// account client's DNS stub and the sockets of the platform layer. It reads
// text the way the Go tools of the service's servers do (net/netip), so a
// text is an address here exactly when it is one there:
//   - IPv4: four decimal fields of 0..255, no leading zeros ("010.1.1.1" is
//     refused, so no reading as octal is ever in doubt), no hex, no short
//     forms ("1.2.3", "127.1"), no prefix length ("10.0.0.0/8");
//   - IPv6: up to eight groups of one to four hex digits, at most one "::"
//     standing for at least one zero group, an IPv4 tail only in place of
//     the last two groups;
//   - a zone ("fe80::1%eth0") only on IPv6 and only where the caller allows
//     one; the text before and after "%" is not checked further;
//   - no brackets, no white space: a caller that has "[v6]" or "[v6]:port"
//     takes them off first.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nerio::base {

struct IPAddr {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // network order; IPv4 in the first four
  std::string zone;                       // IPv6 only; empty when none
};

enum class IPZone { Refused, Allowed };

// The address `text` names; an error that says what is wrong with it when
// it is not an address (a host name is not one).
Result<IPAddr> parseIP(std::string_view text, IPZone zone = IPZone::Refused);

// Whether `text` is an IPv4 or IPv6 address without a zone.
bool isIPLiteral(std::string_view text);

// Whether `text` is an IPv6 address, a zone allowed or not. An IPv4 address
// is not one, nor is IPv6 in brackets.
bool isIPv6Literal(std::string_view text, IPZone zone);

// "[x]" without its brackets; any other text as it is.
std::string_view withoutBrackets(std::string_view text);

}  // namespace nerio::base
