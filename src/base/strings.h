// Small text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nerio::base {

bool isSpace(char c);
std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
std::string toLowerAscii(std::string_view s);
// Every piece between separators, empty pieces included.
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits at runs of white space; no empty fields.
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string s, std::string_view from, std::string_view to);
// Base-10 signed integer of the whole text (optional sign); false when the
// text is not one. Out-of-range values saturate and return `false` in
// `inRange`.
bool parseInt64(std::string_view s, long long& out, bool* inRange = nullptr);
enum class HexCase { Lower, Upper };
// Two hex digits for every byte, high half first: "\x01\xAB" → "01ab".
std::string hexEncode(std::string_view bytes, HexCase letters = HexCase::Lower);
inline std::string hexEncode(const unsigned char* p, size_t n, HexCase letters = HexCase::Lower) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(p), n), letters);
}
// The value of one hex digit of either case; -1 for any other character.
int hexDigitValue(char c);
// Drops a leading "Nerio-" as tags are shown to the user.
std::string displayTag(std::string_view tag);

}  // namespace nerio::base
