// The one reader of IP addresses: what the core's routing rules, the DNS
// stub and the sockets take as an address (no zone) and what a share link
// may hold in brackets (a zone allowed). A text is an address exactly when
// the Go tools on the servers read it as one.
#include "base/ip.h"

#include <gtest/gtest.h>

#include "base/strings.h"

using namespace nerio;

namespace {

struct Case {
  std::string text;
  const char* bytes;       // hex of the address; nullptr when it is none
  const char* why = "";    // part of the error text when it is none
  const char* zone = "";   // the zone: then an address only where one is allowed
};

const Case kCases[] = {
    // IPv4: four decimal fields of 0..255.
    {"1.2.3.4", "01020304"},
    {"0.0.0.0", "00000000"},
    {"255.255.255.255", "ffffffff"},
    {"192.0.2.10", "c000020a"},
    {"10.0.0.0", "0a000000"},
    // Leading zeros are refused (some readers take them as octal).
    {"01.2.3.4", nullptr, "leading zero"},
    {"010.1.1.1", nullptr, "leading zero"},
    {"1.2.3.04", nullptr, "leading zero"},
    {"00.0.0.0", nullptr, "leading zero"},
    {"0177.0.0.1", nullptr, "leading zero"},
    {"256.1.1.1", nullptr, "over 255"},
    {"999.1.1.1", nullptr, "over 255"},
    {"1.2.3.1000", nullptr, "over 255"},
    // The short and numeric forms of inet_aton are not addresses.
    {"1.2.3", nullptr, "fewer than four"},
    {"127.1", nullptr, "fewer than four"},
    {"10", nullptr, "no \".\" or \":\""},
    {"2130706433", nullptr, "no \".\" or \":\""},
    {"0x7f.0.0.1", nullptr, "unexpected character"},
    {"1.2.3.4.5", nullptr, "more than four"},
    {".1.2.3", nullptr, "no digits"},
    {"1.2.3.", nullptr, "no digits"},
    {"1..2.3", nullptr, "no digits"},
    {"1.2.3.4/8", nullptr, "unexpected character"},
    {"1.2.3.4:80", nullptr, "unexpected character"},
    {"1.2.3.4 ", nullptr, "unexpected character"},
    {" 1.2.3.4", nullptr, "unexpected character"},
    {"+1.2.3.4", nullptr, "unexpected character"},
    {"1.2.3.-4", nullptr, "unexpected character"},
    {"1.2.3.4%eth0", nullptr, "unexpected character"},  // a zone only on IPv6
    {"1.2.3.4.example", nullptr, "more than four"},
    {std::string("1.2.3.4\0", 8), nullptr, "unexpected character"},
    // Host names and empty text.
    {"", nullptr, "no \".\" or \":\""},
    {"edge.example", nullptr, "unexpected character"},
    {"localhost", nullptr, "no \".\" or \":\""},
    {"пример.рф", nullptr, "unexpected character"},
    // IPv6.
    {"::", "00000000000000000000000000000000"},
    {"::1", "00000000000000000000000000000001"},
    {"1::", "00010000000000000000000000000000"},
    {"2001:db8::1", "20010db8000000000000000000000001"},
    {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
    {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
    {"::2:3:4:5:6:7:8", "00000002000300040005000600070008"},
    {"ab::cd:EF", "00ab0000000000000000000000cd00ef"},
    {"ABCD:ef01::", "abcdef01000000000000000000000000"},
    {"0000:0000::0", "00000000000000000000000000000000"},
    {"::ffff:1.2.3.4", "00000000000000000000ffff01020304"},
    {"::1.2.3.4", "00000000000000000000000001020304"},
    {"1:2:3:4:5:6:192.0.2.1", "000100020003000400050006c0000201"},
    {"1::192.0.2.1", "000100000000000000000000c0000201"},
    {"1:2:3:4:5:6:7:8:9", nullptr, "more than eight"},
    {"1:2:3:4::5:6:7:8", nullptr, "stands for no group"},
    {"1:2:3:4:5:6:7:8::", nullptr, "stands for no group"},
    {"1::2::3", nullptr, "more than one"},
    {"1:2:3:4:5:6:7", nullptr, "fewer than eight"},
    {":1::", nullptr, "no digits"},
    {":", nullptr, "no digits"},
    {":::", nullptr, "no digits"},
    {"1:", nullptr, "single colon"},
    {"::1:", nullptr, "single colon"},
    {"12345::", nullptr, "more than four digits"},
    {"00000::", nullptr, "more than four digits"},
    {"g::", nullptr, "no digits"},
    {"::g", nullptr, "no digits"},
    {"1:2:3:4:5:6:7:8 ", nullptr, "unexpected character"},
    {"::1.2.3.256", nullptr, "over 255"},
    {"::1.2.3", nullptr, "fewer than four"},
    {"::01.2.3.4", nullptr, "leading zero"},
    {"::1.2.3.4:5", nullptr, "unexpected character"},
    {"1:2:3:4:5:192.0.2.1", nullptr, "not in place"},
    {"1:2:3:4:5:6:7::1.2.3.4", nullptr, "no room"},
    {"::ffff:0x7f.0.0.1", nullptr, "unexpected character"},
    {"[::1]", nullptr, "no digits"},  // brackets are the caller's
    {"::1/128", nullptr, "unexpected character"},
    // Zones: an address where one is allowed, refused where not.
    {"fe80::1%eth0", "fe800000000000000000000000000001", "", "eth0"},
    {"fe80::1%25", "fe800000000000000000000000000001", "", "25"},
    {"::%31", "00000000000000000000000000000000", "", "31"},
    {"fe80::1%a%b c", "fe800000000000000000000000000001", "", "a%b c"},
    {"fe80::1%", nullptr, "empty zone"},
    {"%eth0", nullptr, "zone without an IPv6 address"},
    {"fe80::1::%eth0", nullptr, "more than one"},
};

TEST(ParseIP, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    for (auto mode : {base::IPZone::Refused, base::IPZone::Allowed}) {
      auto r = base::parseIP(c.text, mode);
      bool zoned = *c.zone != '\0';
      bool want = c.bytes && (!zoned || mode == base::IPZone::Allowed);
      ASSERT_EQ(r.ok(), want) << "zone allowed: " << (mode == base::IPZone::Allowed) << ", error: " << r.err.str();
      if (!want) {
        std::string why = c.bytes ? "zone not allowed" : c.why;
        EXPECT_NE(r.err.str().find(why), std::string::npos) << r.err.str();
        EXPECT_NE(r.err.str().find(c.text), std::string::npos) << "the error names the text: " << r.err.str();
        continue;
      }
      std::string bytes(c.bytes);
      EXPECT_EQ(r.val.v6, bytes.size() == 32);
      size_t n = r.val.v6 ? 16 : 4;
      EXPECT_EQ(base::hexEncode(r.val.bytes.data(), n), bytes);
      if (!r.val.v6) {
        EXPECT_EQ(base::hexEncode(r.val.bytes.data() + 4, 12), std::string(24, '0'));
      }
      EXPECT_EQ(r.val.zone, c.zone);
    }
    // The two questions the callers ask.
    EXPECT_EQ(base::isIPLiteral(c.text), c.bytes && *c.zone == '\0');
    EXPECT_EQ(base::isIPv6Literal(c.text, base::IPZone::Allowed), c.bytes && std::string(c.bytes).size() == 32);
    EXPECT_EQ(base::isIPv6Literal(c.text, base::IPZone::Refused),
              c.bytes && std::string(c.bytes).size() == 32 && *c.zone == '\0');
  }
}

TEST(ParseIP, BracketsComeOffOnlyAsAPair) {
  const std::pair<std::string, std::string> cases[] = {
      {"[::1]", "::1"}, {"::1", "::1"}, {"[]", ""}, {"[", "["}, {"[::1", "[::1"},
      {"::1]", "::1]"}, {"[[::1]]", "[::1]"}, {"", ""}, {"[1.2.3.4]", "1.2.3.4"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base::withoutBrackets(in), out) << in;
}

}  // namespace
