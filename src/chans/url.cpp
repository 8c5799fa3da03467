/*
 * Splits the part of a URL that starts at its authority into host, port, raw query and decoded
 * fragment, and reads query parameters. parseUrlTail cuts the text at its delimiters first and
 * unescapes the pieces afterwards, so an escaped delimiter never splits anything. The query is
 * handed on undecoded for firstQueryValues, which does the same with "&" and "=". User information
 * and path are checked but not returned.
 */
#include "chans/url.h"

#include "base/ip.h"
#include "base/strings.h"

namespace nerio::chans {

namespace {

bool isHex(char c) { return base::hexDigitValue(c) >= 0; }

// Only for characters isHex accepts; the -1 of any other would become 255.
unsigned char unhex(char c) { return static_cast<unsigned char>(base::hexDigitValue(c)); }

// Characters a host may hold as they are: unreserved, sub-delims, ":" of the
// port, brackets of an IPv6 literal, and the three that could never be
// written escaped in a host (< > ") so are let through.
bool hostChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

// "%" is let through here because urlUnescape checks the escapes next, and "@" because the
// authority is split at its last one.
bool userInfoChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

// ":" followed by digits only, or nothing.
bool validOptionalPort(std::string_view p) {
  // Both no port and a bare ":" pass; the number itself is not checked for range.
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Host and optional port of an authority without user information; `out`
// gets the decoded host with brackets and port still on.
bool parseHostPort(std::string_view h, std::string& out) {
  size_t open = h.rfind('[');
  // A bracket may only open the host, so "a[::1]" is refused.
  if (open != std::string_view::npos && open > 0) return false;
  if (open == 0) {
    size_t close = h.rfind(']');
    if (close == std::string_view::npos) return false;
    std::string_view colonPort = h.substr(close + 1);
    if (!validOptionalPort(colonPort)) return false;
    std::string_view name = h.substr(1, close - 1);
    std::string decoded;
    // "%25" starts the zone of an IPv6 address, and the two parts follow different escape rules:
    // "fe80::1%25eth0" decodes to "fe80::1%eth0".
    size_t zone = name.find("%25");
    if (zone != std::string_view::npos) {
      std::string zonePart;
      if (!urlUnescape(name.substr(0, zone), Unescape::Host, decoded)) return false;
      if (!urlUnescape(name.substr(zone), Unescape::Zone, zonePart)) return false;
      decoded += zonePart;
    } else if (!urlUnescape(name, Unescape::Host, decoded)) {
      return false;
    }
    // Checked after decoding, so the address is judged in the form that is handed on.
    if (!base::isIPv6Literal(decoded, base::IPZone::Allowed)) return false;
    out = "[" + decoded + "]" + std::string(colonPort);
    return true;
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(h.substr(colon))) return false;
  }
  return urlUnescape(h, Unescape::Host, out);
}

}  // namespace

bool hasControlChar(std::string_view s) {
  // The bytes are read as unsigned, since with a signed char every UTF-8 byte from 0x80 up would
  // be negative and count as a control character.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Works in two passes: the first checks every character and counts the escapes, the second decodes
// without further checks. On false, out is untouched.
bool urlUnescape(std::string_view s, Unescape mode, std::string& out) {
  const bool hostLike = mode == Unescape::Host || mode == Unescape::Zone;
  size_t escapes = 0;
  bool plus = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside the text, so "%4" at the end is refused.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      const bool percent = s.substr(i, 3) == "%25";
      // A host escapes only bytes that are not ASCII, and "%" of a zone.
      if (mode == Unescape::Host && unhex(s[i + 1]) < 8 && !percent) return false;
      // A zone may escape "%", a space and whatever hostChar accepts; other escaped bytes are
      // refused.
      if (mode == Unescape::Zone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (!percent && v != ' ' && !hostChar(v)) return false;
      }
      ++escapes;
      i += 3;
    } else {
      // "+" means a space only in a query component; elsewhere it stays a plus sign, and hostChar
      // would accept it too.
      if (c == '+') plus = mode == Unescape::QueryComponent;
      else if (hostLike && c < 0x80 && !hostChar(c)) return false;
      ++i;
    }
  }
  // Nothing to decode, so the text is copied as it stands.
  if (escapes == 0 && !plus) {
    out.assign(s);
    return true;
  }
  std::string t;
  // Each escape shrinks from three bytes to one, which gives the exact size of the result.
  t.reserve(s.size() - 2 * escapes);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      t += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Unescape::QueryComponent) {
      t += ' ';
    } else {
      t += s[i];
    }
  }
  out = std::move(t);
  return true;
}

// On false, out is left empty: it is reset first, and its fields are filled only by the last check
// that can fail and after it.
bool parseUrlTail(std::string_view text, UrlTail& out) {
  out = UrlTail{};
  if (hasControlChar(text)) return false;
  std::string_view rest = text, frag;
  // The order of the cuts matters. The fragment goes first, as it may contain "?" and "/", then
  // the query, which may contain "/", and the path last.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    frag = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest, path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
  }

  std::string hostPort;
  // Splits at the last "@", so one inside the user information stays there and the host is what
  // follows.
  size_t at = authority.rfind('@');
  if (!parseHostPort(at == std::string_view::npos ? authority : authority.substr(at + 1), hostPort)) return false;
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    for (unsigned char c : user)
      if (!userInfoChar(c)) return false;
    std::string ignored;
    if (!urlUnescape(user, Unescape::UserInfo, ignored)) return false;
  }
  std::string ignored;
  if (!urlUnescape(path, Unescape::Path, ignored)) return false;
  if (!urlUnescape(frag, Unescape::Fragment, out.fragment)) return false;

  // The port is what follows the last ":" when that is all digits.
  std::string_view host = hostPort;
  // "[2001:db8::1]:443" gives port 443. In "[2001:db8::1]" the last colon is followed by "1]",
  // which is not all digits, so the address stays whole and the port empty.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    out.port.assign(host.substr(colon + 1));
    host = host.substr(0, colon);
  }
  out.host.assign(base::withoutBrackets(host));
  out.rawQuery.assign(query);
  return true;
}

std::map<std::string, std::string, std::less<>> firstQueryValues(std::string_view q) {
  std::map<std::string, std::string, std::less<>> m;
  while (!q.empty()) {
    std::string_view piece = q;
    if (size_t amp = q.find('&'); amp != std::string_view::npos) {
      piece = q.substr(0, amp);
      q = q.substr(amp + 1);
    } else {
      q = {};
    }
    // Pieces with a raw ";" are skipped whole, as are the empty ones of "a=1&&b=2".
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::string_view rawKey = piece, rawValue;
    // Splits at the first "=", so "k=a=b" has the value "a=b"; a piece without "=" gets an empty
    // value.
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      rawKey = piece.substr(0, eq);
      rawValue = piece.substr(eq + 1);
    }
    std::string key, value;
    // A bad escape drops its own piece only, and the others are still read.
    if (!urlUnescape(rawKey, Unescape::QueryComponent, key)) continue;
    if (!urlUnescape(rawValue, Unescape::QueryComponent, value)) continue;
    // emplace does not overwrite, so "a=1&a=2" keeps "1". Keys are compared after decoding, so
    // "%61=2" counts as a repeat of "a" too.
    m.emplace(std::move(key), std::move(value));
  }
  return m;
}

}  // namespace nerio::chans
