// Share links arrive from the network; no text may crash the parser or
// bring back a half-filled node.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "chans/channels.h"

namespace nerio::chans {
namespace {

using namespace std::string_literals;

// Parses one text and checks what must hold either way: a rejected link leaves an empty node, and
// an accepted one has its host, UUID, tag and net filled in. A failed ASSERT returns from this
// function only, so the caller's loop goes on to the next text.
void checkInvariants(const std::string& link) {
  Node n;
  // If a rejection left the caller's node untouched, this old host would make the comparison with
  // Node{} fail.
  n.Host = "stale";
  if (!ParseVless(link, n)) {
    ASSERT_EQ(n, Node{}) << link;
    return;
  }
  ASSERT_FALSE(n.Host.empty()) << link;
  ASSERT_FALSE(n.UUID.empty()) << link;
  ASSERT_FALSE(n.Tag.empty()) << link;
  ASSERT_FALSE(n.Net.empty()) << link;
  // An alpn pair in the query is not taken over, so the field stays empty in an accepted node.
  ASSERT_TRUE(n.ALPN.empty()) << link;
  // There is no upper bound to check, because the parser keeps ports above 65535 as they are
  // written.
  ASSERT_GE(n.Port, 0) << link;
  ASSERT_FALSE(n.Security == "reality" && n.PBK.empty()) << link;
}

TEST(ParseVlessHostile, OddTexts) {
  // The s suffix keeps NUL bytes in the string; a plain literal would be cut at the first one.
  // Many texts break off inside an escape or a bracket, where a parser that looks ahead could read
  // past the end.
  const std::vector<std::string> links = {
      "%", "@", "vless://@", "vless://@@", "vless://id@", "[::1", "vless://id@[::1", "vless://id@[", "vless://id@]",
      "vless://id@[]]", "vless://id@%", "vless://id@h%", "vless://id@h%2", "vless://id@h?%", "vless://id@h#%",
      "vless://id@h#%%", "vless://id@[::1%25", "vless://id@[%25]", "vless://id@[%25x]", "vless://id@[::%25%",
      "vless://id@[::1%25x%]", "vless://id@h:99999999999999999999999999999999999999", "\0"s, "vless://\0@h"s,
      "vless://id@h\0"s, "vless://id@\0h"s, "vless://id@h#\0"s, "vless://id@h?sni=\0"s, "vless://" + std::string(64, '@'),
      "vless://id@" + std::string(64, ':'), "vless://id@" + std::string(64, '['), "vless://id@" + std::string(64, ']'),
      "vless://id@" + std::string(64, '%'), "vless://id@h?" + std::string(64, '&'), "vless://id@h?" + std::string(64, '='),
      "vless://id@h#" + std::string(64, '#'), "\xef\xbb\xbfvless://id@h", "vless://id@h\xc2", "\xe2\x80vless://id@h",
      "vless://id@h\xe2\x80", "\xc2\xa0", "vless://id@h?security=reality&pbk=%zz",
  };
  for (const auto& l : links) checkInvariants(l);
}

TEST(ParseVlessHostile, HugeLinks) {
  // 1 << 20 is 1,048,576 characters, enough for recursion per character or repeated copying of the
  // rest to show.
  const std::string mb(1 << 20, 'a');
  std::string manyPairs = "vless://id@h?";
  for (int i = 0; i < 100000; ++i) manyPairs += "sni=x&";
  std::string manyEscapes = "vless://id@h#";
  for (int i = 0; i < 300000; ++i) manyEscapes += "%41";
  const std::vector<std::string> links = {
      "vless://id@" + mb,
      "vless://" + mb + "@h",
      "vless://id@h?path=" + mb,
      "vless://id@h/" + mb,
      manyPairs,
      manyEscapes,
      "vless://" + std::string(1 << 20, '@'),
      "vless://id@[" + std::string(1 << 20, ':') + "]",
      "vless://id@h:" + std::string(1 << 20, '9'),
      std::string(1 << 20, ' ') + "vless://id@h" + std::string(1 << 20, ' '),
  };
  for (const auto& l : links) checkInvariants(l);

  Node n;
  ASSERT_TRUE(ParseVless(manyPairs, n));
  EXPECT_EQ(n.SNI, "x");
  ASSERT_TRUE(ParseVless(manyEscapes, n));
  EXPECT_EQ(n.Tag, std::string(300000, 'A'));
  // The port is all digits, so the link is accepted, but the number does not fit in 64 bits and
  // the default 443 is used.
  ASSERT_TRUE(ParseVless("vless://id@h:" + std::string(1 << 20, '9'), n));
  EXPECT_EQ(n.Port, 443);
}

TEST(ParseVlessHostile, RandomBytes) {
  // The fixed seed repeats the same texts on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20240517);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 120);
  for (int i = 0; i < 20000; ++i) {
    std::string s(static_cast<size_t>(len(rng)), '\0');
    for (char& c : s) c = static_cast<char>(byte(rng));
    // Random bytes hardly ever start with the scheme, so every second text gets it in order to
    // reach the parsing behind the prefix check.
    if (i % 2) s = "vless://" + s;
    checkInvariants(s);
  }
}

// Random edits of a good link, biased to the characters that steer parsing.
TEST(ParseVlessHostile, MutatedLinks) {
  const std::string base =
      "vless://id@[fe80::1%25en0]:443?type=xhttp&path=%252Fws&sni=a.example&security=reality&pbk=K&sid=01#Nerio-DE-1";
  const std::string special = "%@[]:/?#&=+;. \t\r\n\x7f\x80\xc2\xa0";
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, special.size() - 1);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    // The check for an empty text protects the remainder by s.size() below from a division by
    // zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = special[pick(rng)]; break;
        case 1: s.insert(at, 1, special[pick(rng)]); break;
        default: s.erase(at, 1); break;
      }
    }
    checkInvariants(s);
    Node n;
    accepted += ParseVless(s, n);
  }
  EXPECT_GT(accepted, 1000);  // the edits explore accepted links too, not only rejections
}

}  // namespace
}  // namespace nerio::chans
