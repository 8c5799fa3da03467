/*
 * Checks lower-casing and trimming of UTF-8 text by Unicode's rules, not just ASCII's. One
 * function lowers a single code point, another a whole string, and a third strips white space from
 * the ends. Bytes that do not form valid UTF-8 must come through unchanged.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

using namespace nerio;

TEST(Unicode, LowerRuneFollowsUnicodeDataForEveryScript) {
  // A code point without a lower-case form comes back as it is, such as 0xD7 or 0x4E00. The result
  // is one code point: 0x130 gives a plain "i", and the title-case 0x1C5 goes to 0x1C6 just as the
  // capital 0x1C4 does.
  struct {
    char32_t in, want;
  } cases[] = {
      {U'A', U'a'},          {U'z', U'z'},          {U'0', U'0'},         {U'@', U'@'},
      {0xC0, 0xE0},          {0xD7, 0xD7},          {0x130, U'i'},         {0x178, 0xFF},
      {0x1E00, 0x1E01},      {0x1E01, 0x1E01},      {0x1C4, 0x1C6},        {0x1C5, 0x1C6},
      {0x1E9E, 0xDF},        {0x401, 0x451},        {0x42F, 0x44F},        {0x3A3, 0x3C3},
      {0x531, 0x561},        {0x1C90, 0x10D0},      {0x10400, 0x10428},    {0x1E900, 0x1E922},
      {0x2160, 0x2170},      {0xFF21, 0xFF41},      {0x4E00, 0x4E00},      {0x10FFFF, 0x10FFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(base::lowerRune(c.in)), static_cast<uint32_t>(c.want))
                                  << std::hex << static_cast<uint32_t>(c.in);
}

TEST(Unicode, LowerTextKeepsInvalidBytes) {
  EXPECT_EQ(base::lowerUnicode("\xd0\x98\xd0\x92\xd0\x90\xd0\x9d@MAIL.RU"), "\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd@mail.ru");
  // The literal is split because a hex escape would take the "B" after it as one more digit.
  EXPECT_EQ(base::lowerUnicode("A\xff\xfe" "B\xe2\x82"), "a\xff\xfe" "b\xe2\x82");
  EXPECT_EQ(base::lowerUnicode(""), "");
}

TEST(Unicode, TrimTakesEveryKindOfSpaceAtTheEndsOnly) {
  struct {
    std::string in, want;
  } cases[] = {
      {"\xc2\xa0key\xe2\x80\x89", "key"},             // no-break, thin
      {"\xe3\x80\x80 \t\r\nkey\xe2\x80\xaf\xc2\x85", "key"},  // ideographic, narrow no-break, NEL
      {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},               // inside stays
      {"\xc2\xa0\xc2\xa0", ""},
      {"\xff key \xff", "\xff key \xff"},              // invalid bytes are not space
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},         // zero width space is not white space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::trimUnicode(c.in), c.want) << c.in;
}
