#include "engine/core_forms.h"

#include <limits>
#include <string>

#include "base/ip.h"

namespace nerio::engine::coreform {

namespace {

// The white space Go's strings.TrimSpace takes off in the ASCII range.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// strconv.ParseUint(s, 10, …) within `max`: decimal digits only, no sign.
std::optional<uint64_t> parseUint(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!digit(c)) return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The core's address reader (net.ParseAddress): brackets off, white space
// off when an end is not a letter or digit, then Go's net.ParseIP. Nothing
// when the text is a name rather than an address.
std::optional<base::IPAddr> parseAddress(std::string_view& addr) {
  if (!addr.empty() && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
  if (!addr.empty() && (!alnum(addr.front()) || !alnum(addr.back()))) addr = trimSpace(addr);
  auto ip = base::parseIP(addr);
  if (!ip.ok()) return std::nullopt;
  return ip.val;
}

bool v4Mapped(const base::IPAddr& ip) {
  for (int i = 0; i < 10; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

// ---- net/url ---------------------------------------------------------------

bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) { return digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// The characters a host name may hold unescaped.
bool hostChar(unsigned char c) {
  if (c < 0x80 && alnum(static_cast<char>(c))) return true;
  switch (c) {
    case '!': case '"': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case '-': case '.': case ':': case ';': case '<': case '=': case '>': case '[': case ']': case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

enum class Part { Path, Host, Zone, UserPassword, Fragment };

// url.unescape: the text with its escapes decoded, nothing where the
// reader refuses it.
std::optional<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return std::nullopt;
      auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      bool pct25 = s.substr(i, 3) == "%25";
      // A host escapes only bytes beyond ASCII (and "%25" before a zone).
      if (part == Part::Host && unhex(s[i + 1]) < 8 && !pct25) return std::nullopt;
      if (part == Part::Zone && !pct25 && v != ' ' && !hostChar(v)) return std::nullopt;
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    if ((part == Part::Host || part == Part::Zone) && c < 0x80 && !hostChar(c)) return std::nullopt;
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (!digit(c)) return false;
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (alnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

struct Url {
  std::string scheme;  // lower case
  std::string host;    // decoded, with its port
};

std::optional<std::string> parseHost(const std::string& scheme, std::string_view host) {
  size_t open = host.rfind('[');
  if (open != std::string_view::npos && open > 0) return std::nullopt;
  if (open == 0) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return std::nullopt;
    std::string_view name = host.substr(1, close - 1);
    std::optional<std::string> decoded;
    size_t zone = name.find("%25");
    if (zone != std::string_view::npos) {
      auto addr = unescape(name.substr(0, zone), Part::Host);
      auto z = unescape(name.substr(zone), Part::Zone);
      if (!addr || !z) return std::nullopt;
      decoded = *addr + *z;
    } else {
      decoded = unescape(name, Part::Host);
      if (!decoded) return std::nullopt;
    }
    // Only an IPv6 address may stand in brackets.
    auto ip = base::parseIP(*decoded, base::IPZone::Allowed);
    if (!ip.ok() || !ip.val.v6) return std::nullopt;
    return "[" + *decoded + "]" + std::string(colonPort);
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    size_t last = host.rfind(':');
    // Several colons are a port error for http and https; other schemes
    // take the last one as the port's.
    if (last != colon && scheme != "http" && scheme != "https") colon = last;
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Part::Host);
}

std::optional<Url> parseUrl(std::string_view raw) {
  std::string_view fragment;
  size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  Url u;
  auto withFragment = [&]() -> std::optional<Url> {
    if (!fragment.empty() && !unescape(fragment, Part::Fragment)) return std::nullopt;
    return u;
  };
  if (raw == "*") return withFragment();

  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (digit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // "missing protocol scheme"
      u.scheme.assign(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  for (char& c : u.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);

  size_t question = rest.find('?');
  if (question != std::string_view::npos) rest = rest.substr(0, question);

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) return withFragment();  // an opaque URL
    // A colon in the first segment of a relative reference would read as
    // a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }
  bool slashes = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
  bool three = rest.size() >= 3 && slashes && rest[2] == '/';
  if ((!u.scheme.empty() || !three) && slashes) {
    std::string_view authority = rest.substr(2);
    rest = {};
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    auto host = parseHost(u.scheme, at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::nullopt;
    u.host = *host;
    if (at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (!validUserinfo(user)) return std::nullopt;
      size_t colon = user.find(':');
      if (!unescape(user.substr(0, colon), Part::UserPassword)) return std::nullopt;
      if (colon != std::string_view::npos && !unescape(user.substr(colon + 1), Part::UserPassword))
        return std::nullopt;
    }
  }
  if (!unescape(rest, Part::Path)) return std::nullopt;
  return withFragment();
}

// url.URL.Port(): the digits after the host's last colon, "" when none.
std::string_view urlPort(std::string_view host) {
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) return host.substr(colon + 1);
  return {};
}

}  // namespace

std::optional<int64_t> atoi(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  auto v = parseUint(s, kLimit);
  if (!v || (!negative && *v == kLimit)) return std::nullopt;
  if (negative) return *v == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*v);
  return static_cast<int64_t>(*v);
}

std::optional<std::pair<int64_t, int64_t>> rangeText(std::string_view s) {
  if (auto v = atoi(s)) return std::pair{*v, *v};
  if (s.empty()) return std::pair<int64_t, int64_t>{0, 0};
  // The hyphen between the ends is the first one after a leading minus.
  size_t dash = s.find('-', s[0] == '-' ? 1 : 0);
  if (dash == std::string_view::npos) return std::nullopt;
  auto left = atoi(s.substr(0, dash));
  auto right = atoi(s.substr(dash + 1));
  if (!left || !right) return std::nullopt;
  return std::pair{*left, *right};
}

std::optional<Int32Range> int32Range(std::string_view text) {
  auto r = rangeText(text);
  if (!r) return std::nullopt;
  // The core keeps the low 32 bits of each end: 4294967396 is 100 to it.
  auto a = static_cast<int32_t>(r->first);
  auto b = static_cast<int32_t>(r->second);
  return a <= b ? Int32Range{a, b} : Int32Range{b, a};
}

std::optional<Int32Range> int32Range(int64_t number) {
  if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  auto n = static_cast<int32_t>(number);
  return Int32Range{n, n};
}

bool portListAccepted(std::string_view text) {
  constexpr uint64_t kMaxPort = 65535;
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = trimSpace(text.substr(0, comma));
    if (!piece.empty()) {
      if (piece.find('-') != std::string_view::npos || piece.find("env:") != std::string_view::npos) {
        // "env:NAME" reads the core's own environment, which holds no port.
        if (piece.find("env:") != std::string_view::npos) return false;
        size_t dash = piece.find('-');
        if (!parseUint(piece.substr(0, dash), kMaxPort) || !parseUint(piece.substr(dash + 1), kMaxPort)) return false;
      } else if (piece != "null") {
        // A single port is read as a JSON number: no sign, no leading
        // zero, no fraction ("null" reads as port 0).
        if (piece.size() > 1 && piece[0] == '0') return false;
        if (!parseUint(piece, kMaxPort)) return false;
      }
    }
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

bool networkAccepted(std::string_view text) {
  size_t slash = text.find('/');
  std::string_view addr = text.substr(0, slash);
  auto ip = parseAddress(addr);
  if (!ip) return false;
  uint64_t bits = !ip->v6 || v4Mapped(*ip) ? 32 : 128;
  if (slash == std::string_view::npos || slash + 1 == text.size()) return true;
  auto mask = parseUint(text.substr(slash + 1), 0xFFFFFFFF);
  return mask && *mask <= bits;
}

bool dnsAddressAccepted(std::string_view text) {
  std::string_view addr = text;
  if (parseAddress(addr)) return true;
  // A name: the DNS module reads it as a URL; the schemes that carry a
  // port of their own need it to be one.
  auto u = parseUrl(addr);
  if (!u) return false;
  if (u->scheme == "tcp" || u->scheme == "tcp+local" || u->scheme == "quic+local") {
    std::string_view port = urlPort(u->host);
    if (!port.empty() && !parseUint(port, 65535)) return false;
  }
  return true;
}

bool urlParses(std::string_view text) { return parseUrl(text).has_value(); }

bool xhttpModeAccepted(std::string_view mode) {
  return mode.empty() || mode == "auto" || mode == "packet-up" || mode == "stream-up" || mode == "stream-one";
}

}  // namespace nerio::engine::coreform
