// Hex: the one encoder (install ids, digests, percent-escapes) and the one
// digit reader (share links, IP addresses, JSON escapes).
#include "base/strings.h"

#include <gtest/gtest.h>

using namespace std::string_literals;
using namespace nerio;

namespace {

TEST(Hex, EncodeTable) {
  struct Case {
    std::string bytes;
    std::string lower, upper;
  } cases[] = {
      {"", "", ""},
      {"\0"s, "00", "00"},
      {"\x01\xab", "01ab", "01AB"},
      {"\xff\xfe\x80\x7f", "fffe807f", "FFFE807F"},
      {"Az09", "417a3039", "417A3039"},
      {"п", "d0bf", "D0BF"},
      {"\0\0\x10"s, "000010", "000010"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::hexEncode(c.bytes), c.lower) << c.lower;
    EXPECT_EQ(base::hexEncode(c.bytes, base::HexCase::Upper), c.upper) << c.lower;
    auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(base::hexEncode(p, c.bytes.size()), c.lower);
  }
}

// Every byte value encodes to two digits that read back as it, in either
// case; every character that is not a digit reads as -1.
TEST(Hex, EveryByteRoundTripsAndNothingElseIsADigit) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (auto letters : {base::HexCase::Lower, base::HexCase::Upper}) {
    std::string hex = base::hexEncode(all, letters);
    ASSERT_EQ(hex.size(), 512u);
    for (int b = 0; b < 256; ++b)
      EXPECT_EQ(base::hexDigitValue(hex[2 * b]) * 16 + base::hexDigitValue(hex[2 * b + 1]), b) << b;
  }
  const std::string digits = "0123456789abcdefABCDEF";
  for (int c = 0; c < 256; ++c) {
    char ch = static_cast<char>(c);
    if (digits.find(ch) == std::string::npos) {
      EXPECT_EQ(base::hexDigitValue(ch), -1) << c;
    }
  }
}

}  // namespace
