/*
 * Turns text into address bytes with strict readers that give a reason for each refusal. parseIP
 * picks the family, cuts off a zone and calls readIPv4 or readIPv6, which write straight into the
 * result and return null on success or a fixed message, which failure wraps in an Error. readIPv6
 * hands a dotted tail to readIPv4, and the literal tests run parseIP and drop the bytes.
 */
#include "base/ip.h"

#include <algorithm>

#include "base/strings.h"

namespace nerio::base {

namespace {

// Four decimal fields into out[0..3]; the reason when `s` is not that.
const char* readIPv4(std::string_view s, unsigned char* out) {
  // val and digits describe the field being read, field counts the finished ones. A dot stores a
  // field, so the fourth is stored after the loop.
  int val = 0, digits = 0, field = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A leading zero would read as octal to some readers and as decimal
      // to others; refusing it leaves no doubt.
      if (digits == 1 && val == 0) return "IPv4 field has a leading zero";
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so val never gets beyond 2559 and cannot overflow on long input.
      if (val > 255) return "IPv4 field is over 255";
    } else if (c == '.') {
      if (digits == 0) return "IPv4 field has no digits";
      if (field == 3) return "IPv4 address has more than four fields";
      out[field++] = static_cast<unsigned char>(val);
      val = 0;
      digits = 0;
    } else {
      return "unexpected character in IPv4 address";
    }
  }
  // This also catches empty text and a trailing dot, as in "1.2.3.".
  if (digits == 0) return "IPv4 field has no digits";
  if (field < 3) return "IPv4 address has fewer than four fields";
  out[3] = static_cast<unsigned char>(val);
  return nullptr;
}

// Groups, "::" and an IPv4 tail into out[0..15]; the reason when `s` is
// not an IPv6 address (without zone).
const char* readIPv6(std::string_view s, unsigned char* out) {
  size_t filled = 0;  // bytes of the 16 written so far
  int ellipsis = -1;  // where "::" stands, in bytes
  // Only a leading "::" is taken here; a later one is found after the group before it. For "::"
  // alone the loop does not run and the address is all zeros.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (!s.empty() && filled < 16) {
    size_t len = 0;
    unsigned v = 0;
    while (len < s.size() && hexDigitValue(s[len]) >= 0) {
      if (++len > 4) return "IPv6 group has more than four digits";
      v = v << 4 | static_cast<unsigned>(hexDigitValue(s[len - 1]));
    }
    if (len == 0) return "IPv6 group has no digits";
    // s has not moved yet, so readIPv4 reads the digits just taken as hex again, as its first
    // decimal field.
    if (len < s.size() && s[len] == '.') {
      // Without "::" six groups must come first, which makes 12 bytes.
      if (ellipsis < 0 && filled != 12) return "IPv4 part of an IPv6 address not in place of the last two groups";
      if (filled + 4 > 16) return "no room for the IPv4 part of an IPv6 address";
      if (const char* why = readIPv4(s, out + filled)) return why;
      filled += 4;
      s = {};
      break;
    }
    out[filled++] = static_cast<unsigned char>(v >> 8);
    out[filled++] = static_cast<unsigned char>(v);
    s.remove_prefix(len);
    if (s.empty()) break;
    if (s[0] != ':') return "unexpected character in IPv6 address";
    if (s.size() == 1) return "IPv6 address ends in a single colon";
    s.remove_prefix(1);
    // s still has a character here, because a single colon at the end was refused above.
    if (s[0] == ':') {
      if (ellipsis >= 0) return "IPv6 address has more than one \"::\"";
      ellipsis = static_cast<int>(filled);
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return "IPv6 address has more than eight groups";
  if (filled < 16) {
    if (ellipsis < 0) return "IPv6 address has fewer than eight groups";
    // The groups after "::" move to the end; zeros fill the gap.
    size_t gap = 16 - filled;
    // For "1::2", ellipsis is 2 and filled is 4: bytes 2 and 3 move to 14 and 15, and bytes 2 to
    // 13 become zero. Copying from the back keeps overlapping ranges intact.
    std::copy_backward(out + ellipsis, out + filled, out + 16);
    std::fill(out + ellipsis, out + ellipsis + gap, 0);
  } else if (ellipsis >= 0) {
    return "\"::\" in an IPv6 address stands for no group";
  }
  return nullptr;
}

Result<IPAddr> failure(std::string_view text, const char* why) {
  Result<IPAddr> r;
  r.err = Error::make("not an IP address \"" + std::string(text) + "\": " + why);
  return r;
}

}  // namespace

Result<IPAddr> parseIP(std::string_view text, IPZone zone) {
  // The first of ".", ":" and "%" tells the family.
  size_t first = text.find_first_of(".:%");
  if (first == std::string_view::npos) return failure(text, "no \".\" or \":\"");
  if (text[first] == '%') return failure(text, "zone without an IPv6 address");
  Result<IPAddr> r;
  if (text[first] == '.') {
    // A zone after an IPv4 address fails here too, since readIPv4 takes only digits and dots.
    if (const char* why = readIPv4(text, r.val.bytes.data())) return failure(text, why);
    return r;
  }
  r.val.v6 = true;
  size_t pct = text.find('%');
  if (const char* why = readIPv6(text.substr(0, pct), r.val.bytes.data())) return failure(text, why);
  // The address before the zone has been read by now, so a fault in it is reported ahead of a zone
  // that is empty or refused.
  if (pct != std::string_view::npos) {
    if (pct + 1 == text.size()) return failure(text, "empty zone");
    if (zone == IPZone::Refused) return failure(text, "zone not allowed here");
    r.val.zone.assign(text.substr(pct + 1));
  }
  return r;
}

bool isIPLiteral(std::string_view text) { return parseIP(text).ok(); }

bool isIPv6Literal(std::string_view text, IPZone zone) {
  auto r = parseIP(text, zone);
  return r.ok() && r.val.v6;
}

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view withoutBrackets(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
  return text;
}

}  // namespace nerio::base
