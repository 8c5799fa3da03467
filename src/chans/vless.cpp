#include "base/strings.h"
#include "chans/channels.h"
#include "chans/url.h"

namespace nerio::chans {

namespace {

// Length of the Unicode white space (UTF-8) that `s` starts with, or 0.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (base::isSpace(s[0])) return 1;
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && at(0) == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // NEL, no-break space
  if (s.size() < 3) return 0;
  if (at(0) == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (at(0) == 0xE2 && at(1) == 0x80) {  // U+2000..200A, U+2028, U+2029, U+202F
    unsigned char c = at(2);
    return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
  }
  if (at(0) == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (at(0) == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  return 0;
}

// Links are pasted from web pages and chats, which add no-break spaces and
// line ends as readily as plain spaces.
std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string value(const std::map<std::string, std::string, std::less<>>& q, std::string_view key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

}  // namespace

bool ParseVless(std::string_view link, Node& out) {
  out = Node{};
  constexpr std::string_view kPrefix = "vless://";
  std::string_view s = trimSpace(link);
  if (!base::startsWith(s, kPrefix)) return false;
  // A control character has no business in any part of a link, the user
  // part included, and would end up in the core's configuration.
  if (hasControlChar(s)) return false;
  s.remove_prefix(kPrefix.size());
  size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0) return false;

  UrlTail u;
  if (!parseUrlTail(s.substr(at + 1), u) || u.host.empty()) return false;

  Node n;
  n.UUID.assign(s.substr(0, at));
  n.Host = std::move(u.host);
  long long port = 0;
  bool inRange = false;
  n.Port = !u.port.empty() && base::parseInt64(u.port, port, &inRange) && inRange ? port : 443;

  const auto q = firstQueryValues(u.rawQuery);
  n.Net = value(q, "type");
  if (n.Net.empty()) n.Net = "xhttp";
  // Some writers encode the path twice ("%252F"), so it is decoded once
  // more; a path that does not decode again stays as it is.
  n.Path = value(q, "path");
  if (std::string twice; urlUnescape(n.Path, Unescape::QueryComponent, twice)) n.Path = std::move(twice);
  n.SNI = value(q, "sni");
  n.Security = value(q, "security");
  n.PBK = value(q, "pbk");
  n.SID = value(q, "sid");
  n.Mode = value(q, "mode");
  n.Flow = value(q, "flow");
  n.Tag = u.fragment.empty() ? "Nerio" : std::move(u.fragment);

  if (n.Security == "reality" && n.PBK.empty()) return false;
  out = std::move(n);
  return true;
}

}  // namespace nerio::chans
