// Unicode text as the users' input brings it: UTF-8 read rune by rune,
// white space of every kind, and lower case for every script.
#pragma once

#include <string>
#include <string_view>

namespace nerio::base {

// Reads one UTF-8 sequence at s[i]; an invalid byte reads as itself with
// `valid` false and `len` 1.
char32_t decodeRune(std::string_view s, size_t i, size_t& len, bool& valid);
void encodeRune(char32_t cp, std::string& out);
// White space as Unicode defines it (the White_Space property): ASCII's,
// U+0085, the no-break spaces, the typographic spaces U+2000–U+200A, the
// line and paragraph separators, U+205F and U+3000.
bool isUnicodeSpace(char32_t c);
// The simple lower-case mapping of UnicodeData.txt (the same as Go's
// unicode.ToLower).
char32_t lowerRune(char32_t c);
// Every rune lowered; invalid bytes stay as they are.
std::string lowerUnicode(std::string_view s);
// Without Unicode white space at either end.
std::string_view trimUnicode(std::string_view s);

}  // namespace nerio::base
