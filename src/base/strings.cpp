/*
 * Byte-wise text helpers that know ASCII only and do not depend on the locale; bytes of multi-byte
 * UTF-8 characters pass through unchanged. Helpers that return a string_view point into the
 * caller's text, the others return their own copy.
 */
#include "base/strings.h"

#include <climits>

namespace nerio::base {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into s and must not outlive its text. A text of white space only gives an
// empty view.
std::string_view trimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

bool startsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

bool endsWith(std::string_view s, std::string_view p) {
  // The size test comes first because the subtraction would wrap around for a text shorter than p.
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at every position without moving start, so the text is
  // returned as one piece.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest after the last separator is a piece even when empty: "a,,b," gives "a", "", "b",
      // "", and an empty text gives one empty piece.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues behind the inserted text, so replacing "a" by "aa" ends instead of matching its
    // own output.
    pos += to.size();
  }
  return s;
}

// On false, out is left untouched and inRange reads true, so check the return value first.
bool parseInt64(std::string_view s, long long& out, bool* inRange) {
  if (inRange) *inRange = true;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  unsigned long long acc = 0;
  // The largest magnitude allowed; the negative side reaches one further than the positive.
  const unsigned long long limit = neg ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
  bool over = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    if (!over) {
      unsigned d = static_cast<unsigned>(c - '0');
      // Tests before multiplying, so acc never overflows. At 922337203685477580 a further 7 still
      // fits LLONG_MAX, while 8 sets over. The loop goes on afterwards, as a later non-digit must
      // still reject the text.
      if (acc > (limit - d) / 10) over = true;
      else acc = acc * 10 + d;
    }
  }
  if (over) {
    if (inRange) *inRange = false;
    out = neg ? LLONG_MIN : LLONG_MAX;
    return true;
  }
  // Negating in unsigned arithmetic also works for the magnitude of LLONG_MIN, which has no
  // positive long long.
  out = neg ? static_cast<long long>(0 - acc) : static_cast<long long>(acc);
  return true;
}

std::string hexEncode(std::string_view bytes, HexCase letters) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string displayTag(std::string_view tag) {
  constexpr std::string_view kPrefix = "Nerio-";
  if (startsWith(tag, kPrefix)) tag.remove_prefix(kPrefix.size());
  return std::string(tag);
}

}  // namespace nerio::base
