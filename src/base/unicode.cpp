/*
 * Decodes and encodes UTF-8 one code point at a time and builds lower-casing and trimming on that.
 * Both callers walk the text by the length decodeRune reports; a byte reported as invalid is
 * copied as it is by lowerUnicode and ends the trimming in trimUnicode.
 */
#include "base/unicode.h"

#include <algorithm>
#include <iterator>

namespace nerio::base {

namespace {
// A run of code points from first to last, of which every step-th one lowers by adding delta. Runs
// must be sorted by first, as lowerRune searches them by bisection.
struct LowerRun {
  char32_t first, last;
  int delta;
  int step;
};
// Generated at build time from Debian's unicode-data.
constexpr LowerRun kLower[] = {
#include "unicode_lower_table.inc"
};
}  // namespace

// The caller must make sure that i is inside s, as the first byte is read unchecked.
char32_t decodeRune(std::string_view s, size_t i, size_t& len, bool& valid) {
  auto b = static_cast<unsigned char>(s[i]);
  valid = true;
  len = 1;
  if (b < 0x80) return b;
  int n = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || i + static_cast<size_t>(n) > s.size()) {
    valid = false;
    return b;
  }
  // Keeps the payload bits of the lead byte: five for n = 2, four for 3, three for 4. For C3 A9
  // that is 3, and the loop makes it 3 * 64 + 0x29 = 0xE9.
  char32_t cp = b & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) {
      valid = false;
      return b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses encodings longer than needed, surrogates and values above U+10FFFF: E0 80 80 would
  // otherwise read as U+0000.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    valid = false;
    return b;
  }
  len = static_cast<size_t>(n);
  return cp;
}

void encodeRune(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isUnicodeSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  // The last run that starts at or before c.
  auto it = std::upper_bound(std::begin(kLower), std::end(kLower), c,
                             [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLower)) return c;
  const LowerRun& r = *std::prev(it);
  // The run found may end before c, or c may fall between its steps. With step 2, a run starting
  // at 0x100 covers 0x102 but leaves 0x101 as it is.
  if (c > r.last || (c - r.first) % static_cast<char32_t>(r.step) != 0) return c;
  return static_cast<char32_t>(static_cast<int64_t>(c) + r.delta);
}

// The result can differ in length from the input, as a lower-case letter may need fewer or more
// bytes.
std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    bool valid = true;
    char32_t cp = decodeRune(s, i, len, valid);
    if (valid) encodeRune(lowerRune(cp), out);
    else out += s[i];
    i += len;
  }
  return out;
}

std::string_view trimUnicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len = 1;
    bool valid = true;
    char32_t cp = decodeRune(s, b, len, valid);
    if (!valid || !isUnicodeSpace(cp)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last sequence.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    size_t len = 1;
    bool valid = true;
    char32_t cp = decodeRune(s, start, len, valid);
    // The sequence must end exactly at e. For a space followed by a stray 0x80 the step back lands
    // on the space, whose length 1 does not reach e, so both bytes stay.
    if (!valid || start + len != e || !isUnicodeSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace nerio::base
