/*
 * Checks ParseVless against tables of share links, going through the prefix, user part, host,
 * port, query and fragment. Expected nodes are mostly written as bare, the node of a minimal link,
 * changed through with; checkCases then parses each link and compares. HostCharacters has its own
 * loop because it looks only at host, port and net. A malformed escape in the query drops just its
 * pair, while one in the host, the url path or the fragment rejects the link and leaves an empty
 * node.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "chans/channels.h"

namespace nerio::chans {
namespace {

using namespace std::string_literals;

// A node as a bare link "vless://id@HOST" yields it.
Node bare(std::string host, int64_t port = 443) {
  Node n;
  // The tag, port 443 and net "xhttp" are the defaults the parser fills in when the link does not
  // give them.
  n.Tag = "Nerio";
  n.Host = std::move(host);
  n.Port = port;
  n.UUID = "id";
  n.Net = "xhttp";
  return n;
}

// Works on its own copy and returns it, so a table row can state its expected node in one
// expression, as a base node plus the fields that differ.
template <typename F>
Node with(Node n, F change) {
  change(n);
  return n;
}

// One row of a table. Rejected rows can leave the expected node as {}, because checkCases then
// compares with an empty node and does not read it.
struct LinkCase {
  const char* name;
  std::string link;
  bool ok;
  Node want;  // when ok
};

// Uses EXPECT throughout, so a failing row does not hide the ones after it, and the trace names
// the row in each failure.
void checkCases(const std::vector<LinkCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node got;
    // Old content that must not survive: an accepted link has to overwrite the tag, and a rejected
    // one has to clear it.
    got.Tag = "stale";
    EXPECT_EQ(ParseVless(c.link, got), c.ok) << c.link;
    if (c.ok) {
      // Comparing the dumps prints both nodes as text on a mismatch. Only what nodeToJson writes
      // is compared.
      EXPECT_EQ(nodeToJson(got).dump(), nodeToJson(c.want).dump());
    } else {
      EXPECT_EQ(got, Node{});
    }
  }
}

TEST(ParseVless, ServiceLinks) {
  Node xhttp;
  xhttp.Tag = "Nerio-DE-1";
  xhttp.Host = "192.0.2.10";
  xhttp.Port = 443;
  xhttp.UUID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  xhttp.Net = "xhttp";
  xhttp.Path = "/stream";
  xhttp.SNI = "www.cover.example";
  xhttp.Security = "reality";
  xhttp.PBK = "Qm9udXNQbGFjZWhvbGRlcktleU9uZUZvck5lcmlvMDE";
  xhttp.SID = "0a1b2c3d4e5f6071";
  xhttp.Mode = "packet-up";
  // Copied once the xhttp node is complete, so both nodes share host, UUID, SNI and the reality
  // values. A field set on xhttp below this line would be missing here.
  Node raw = xhttp;
  raw.Tag = "Nerio-DE-1-R";
  raw.Port = 2096;
  raw.Net = "raw";
  raw.Path = "";
  raw.Mode = "";
  raw.Flow = "xtls-rprx-vision";
  checkCases({
      {"xhttp",
       "vless://1b4e28ba-2fa1-11d2-883f-0016d3cca427@192.0.2.10:443?encryption=none&type=xhttp&path=%2Fstream"
       "&fp=chrome&sni=www.cover.example&mode=packet-up&security=reality"
       "&pbk=Qm9udXNQbGFjZWhvbGRlcktleU9uZUZvck5lcmlvMDE&sid=0a1b2c3d4e5f6071#Nerio-DE-1",
       true, xhttp},
      {"raw",
       "vless://1b4e28ba-2fa1-11d2-883f-0016d3cca427@192.0.2.10:2096?encryption=none&type=raw"
       "&flow=xtls-rprx-vision&fp=chrome&sni=www.cover.example&security=reality"
       "&pbk=Qm9udXNQbGFjZWhvbGRlcktleU9uZUZvck5lcmlvMDE&sid=0a1b2c3d4e5f6071#Nerio-DE-1-R",
       true, raw},
  });
}

TEST(ParseVless, Prefix) {
  // The first "@" ends the user part before anything else is split, so "A%41:b?c#d" becomes the
  // UUID with its escape, "?" and "#" untouched. White space, Unicode kinds included, is taken off
  // both ends of the link, but a space left inside the host rejects it.
  checkCases({
      {"bare host", "vless://id@example.com", true, bare("example.com")},
      {"empty user part", "vless://@example.com", false, {}},
      {"one slash", "vless:/id@example.com", false, {}},
      {"capitals", "VLESS://id@example.com", false, {}},
      {"other scheme", "vmess://id@example.com", false, {}},
      {"no at sign", "vless://example.com", false, {}},
      {"empty", "", false, {}},
      {"prefix only", "vless://", false, {}},
      {"user part kept verbatim", "vless://A%41:b?c#d@h", true, with(bare("h"), [](Node& n) { n.UUID = "A%41:b?c#d"; })},
      {"white space around", "  \tvless://id@h \r\n", true, bare("h")},
      {"trailing carriage return", "vless://id@h#tag\r", true, with(bare("h"), [](Node& n) { n.Tag = "tag"; })},
      {"unicode white space around", "\u00a0\u3000vless://id@h\u2003\u00a0", true, bare("h")},
      {"white space inside", "vless://id@h #tag", false, {}},
  });
}

TEST(ParseVless, Security) {
  // Only the exact lower-case "reality" requires a public key, and an empty pbk counts as none.
  // Other values are kept as written, so "Reality" passes without a key.
  checkCases({
      {"reality without pbk", "vless://id@h?security=reality", false, {}},
      {"reality with empty pbk", "vless://id@h?security=reality&pbk=", false, {}},
      {"reality with pbk", "vless://id@h?security=reality&pbk=K", true,
       with(bare("h"), [](Node& n) { n.Security = "reality", n.PBK = "K"; })},
      {"tls without pbk", "vless://id@h?security=tls", true, with(bare("h"), [](Node& n) { n.Security = "tls"; })},
      {"exact match only", "vless://id@h?security=Reality", true,
       with(bare("h"), [](Node& n) { n.Security = "Reality"; })},
  });
}

TEST(ParseVless, Port) {
  // A colon without digits gives 443, and so does a number too big for int64_t:
  // 9223372036854775807 is kept, one more falls back. Anything other than digits rejects the link.
  // Values are not limited to 65535, so a caller must not take Port for a usable TCP port. Without
  // brackets "::1" is split at its second colon, into host ":" and port 1.
  checkCases({
      {"colon without digits", "vless://id@h:", true, bare("h")},
      {"port", "vless://id@h:8443", true, bare("h", 8443)},
      {"port zero", "vless://id@h:0", true, bare("h", 0)},
      {"leading zeros", "vless://id@h:000080", true, bare("h", 80)},
      {"above 65535 kept", "vless://id@h:70000", true, bare("h", 70000)},
      {"largest integer", "vless://id@h:9223372036854775807", true, bare("h", LLONG_MAX)},
      {"too big for an integer", "vless://id@h:9223372036854775808", true, bare("h")},
      {"far too big", "vless://id@h:99999999999999999999999999", true, bare("h")},
      {"letters", "vless://id@h:80a", false, {}},
      {"sign", "vless://id@h:-1", false, {}},
      {"space", "vless://id@h: 80", false, {}},
      {"ipv6 with port", "vless://id@[2001:db8::1]:8443", true, bare("2001:db8::1", 8443)},
      {"ipv6 without port", "vless://id@[2001:db8::1]", true, bare("2001:db8::1")},
      {"ipv6 with colon", "vless://id@[2001:db8::1]:", true, bare("2001:db8::1")},
      {"port then path", "vless://id@h:80/p", true, bare("h", 80)},
      // A further colon belongs to the host; only the last one starts the port.
      {"two colons", "vless://id@a:b:80", true, bare("a:b", 80)},
      {"ipv6 without brackets", "vless://id@::1", true, bare(":", 1)},
  });
}

TEST(ParseVless, Query) {
  // The inner lambda can hold v by reference because with runs it before this one returns.
  auto sni = [](std::string v) { return with(bare("h"), [&](Node& n) { n.SNI = v; }); };
  // The first valid pair of a key wins even when it is empty, so "type=&type=raw" leaves the
  // default net. A pair with a semicolon or a bad escape is skipped whole and the next one counts:
  // "sni=a;b&sni=c" gives "c". The path is decoded once more after the query: "%252Fws" becomes
  // "%2Fws", then "/ws", and "%2Fa%2Bb" becomes "/a+b", then "/a b". If the second decoding fails,
  // the result of the first stays, as "%25zz" gives "%zz".
  checkCases({
      {"type empty first", "vless://id@h?type=&type=raw", true, bare("h")},
      {"type first wins", "vless://id@h?type=raw&type=ws", true, with(bare("h"), [](Node& n) { n.Net = "raw"; })},
      {"doubly encoded slash", "vless://id@h?path=%252Fws", true, with(bare("h"), [](Node& n) { n.Path = "/ws"; })},
      {"plus is a space", "vless://id@h?path=%2Fa+b", true, with(bare("h"), [](Node& n) { n.Path = "/a b"; })},
      {"encoded plus decoded twice", "vless://id@h?path=%2Fa%2Bb", true,
       with(bare("h"), [](Node& n) { n.Path = "/a b"; })},
      {"second decoding fails", "vless://id@h?path=%25zz", true, with(bare("h"), [](Node& n) { n.Path = "%zz"; })},
      {"path with query", "vless://id@h?path=%2Fws%3Fed%3D2048", true,
       with(bare("h"), [](Node& n) { n.Path = "/ws?ed=2048"; })},
      {"every key", "vless://id@h?type=ws&path=p&sni=s&security=tls&pbk=k&sid=i&mode=m&flow=f&alpn=h2", true,
       with(bare("h"),
            [](Node& n) {
              n.Net = "ws", n.Path = "p", n.SNI = "s", n.Security = "tls", n.PBK = "k", n.SID = "i", n.Mode = "m",
              n.Flow = "f";
            })},
      {"semicolon pair skipped", "vless://id@h?sni=a;b&sni=c", true, sni("c")},
      {"semicolon in key skipped", "vless://id@h?x;sni=a&sni=c", true, sni("c")},
      {"bad escape skipped", "vless://id@h?sni=%zz&sni=ok", true, sni("ok")},
      {"bad escape in key skipped", "vless://id@h?sni%=a&sni=ok", true, sni("ok")},
      {"lone percent skipped", "vless://id@h?sni=%&sni=ok", true, sni("ok")},
      {"encoded key", "vless://id@h?s%6Ei=x", true, sni("x")},
      {"keys are case-sensitive", "vless://id@h?SNI=x", true, sni("")},
      {"key without equals", "vless://id@h?sni&sni=x", true, sni("")},
      {"equals in value", "vless://id@h?sni=a=b", true, sni("a=b")},
      {"empty pairs", "vless://id@h?&&sni=x&", true, sni("x")},
      {"form decoding", "vless://id@h?sni=a+b%20c", true, sni("a b c")},
      {"at sign in query", "vless://id@h?sni=a@b", true, sni("a@b")},
      {"question mark in query", "vless://id@h?sni=a?b", true, sni("a?b")},
      {"slash in query", "vless://id@h?sni=a/b", true, sni("a/b")},
      {"query never rejects", "vless://id@h?%%%&=&==&%zz=%zz", true, bare("h")},
      {"empty query", "vless://id@h?", true, bare("h")},
      {"url path ignored", "vless://id@h/some/path?type=ws", true, with(bare("h"), [](Node& n) { n.Net = "ws"; })},
      {"url path with escape", "vless://id@h/a%20b", true, bare("h")},
      {"url path with bad escape", "vless://id@h/a%zz", false, {}},
  });
}

TEST(ParseVless, Fragment) {
  auto tag = [](std::string v) { return with(bare("h"), [&](Node& n) { n.Tag = v; }); };
  // The fragment runs from the first "#" to the end, so "t?type=ws" is all tag and sets no net.
  // Unlike in the query, "+" stays a plus and a bad escape rejects the link. An empty fragment
  // gives the default tag, but "%20" gives a tag of one space, as the decoded text is not trimmed.
  checkCases({
      {"encoded space", "vless://id@h#Nerio%20DE", true, tag("Nerio DE")},
      {"plus stays", "vless://id@h#a+b", true, tag("a+b")},
      {"utf-8", "vless://id@h#%D0%93%D0%B5", true, tag("Ге")},
      {"raw utf-8", "vless://id@h#Германия", true, tag("Германия")},
      {"second hash kept", "vless://id@h#a#b", true, tag("a#b")},
      {"empty", "vless://id@h#", true, tag("Nerio")},
      {"encoded empty is not empty", "vless://id@h#%20", true, tag(" ")},
      {"malformed escape", "vless://id@h#bad%zz", false, {}},
      {"lone percent", "vless://id@h#%", false, {}},
      {"short escape", "vless://id@h#%4", false, {}},
      {"query in fragment", "vless://id@h#t?type=ws", true, tag("t?type=ws")},
  });
}

TEST(ParseVless, UserInfoBeforeHost) {
  // The first "@" ends the user part, and the last one before the path, query or fragment starts
  // the host. What lies between is checked and then dropped: "id@a@b@c@host" gives UUID "id" and
  // host "host". In "h/x@y" the "@" comes after the slash and belongs to the path.
  checkCases({
      {"second at", "vless://id@user@host:80", true, bare("host", 80)},
      {"user and password", "vless://id@u:p@host", true, bare("host")},
      {"empty user info", "vless://id@@host", true, bare("host")},
      {"many at signs", "vless://id@a@b@c@host", true, bare("host")},
      {"escape in user info", "vless://id@u%41@host", true, bare("host")},
      {"bad escape in user info", "vless://id@u%zz@host", false, {}},
      {"space in user info", "vless://id@u s@host", false, {}},
      {"not ascii in user info", "vless://id@й@host", false, {}},
      {"bracket in user info", "vless://id@[u]@host", false, {}},
      {"at after path", "vless://id@h/x@y", true, bare("h")},
      {"nothing after last at", "vless://id@u@", false, {}},
  });
}

TEST(ParseVless, EmptyHostOrControlCharacters) {
  // A raw control character rejects the link wherever it stands, even in the query, where a bad
  // escape would only cost its pair. Escaped in the fragment it is let through, so a tag can hold
  // a real line feed. The rows with a NUL need the s suffix, or the link would end there.
  checkCases({
      {"nothing after at", "vless://id@", false, {}},
      {"port only", "vless://id@:443", false, {}},
      {"query only", "vless://id@?type=raw", false, {}},
      {"path only", "vless://id@/p", false, {}},
      {"fragment only", "vless://id@#tag", false, {}},
      {"empty brackets", "vless://id@[]", false, {}},
      {"control in host", "vless://id@h\x01x", false, {}},
      {"control in query", "vless://id@h?sni=a\x7f", false, {}},
      {"control in fragment", "vless://id@h#a\x01", false, {}},
      {"control in user part", "vless://i\x01d@h", false, {}},
      {"tab inside", "vless://id@h\t#t", false, {}},
      {"nul in host", "vless://id@h\0x"s, false, {}},
      {"nul in user part", "vless://\0@h"s, false, {}},
      {"encoded control in tag", "vless://id@h#a%0Ab", true, with(bare("h"), [](Node& n) { n.Tag = "a\nb"; })},
  });
}

// Which hosts a link may name. Allowed as written: letters, digits, the
// unreserved marks "-._~", the sub-delims "!$&'()*+,;=", and < > " (which
// could not be written escaped either); bytes from 0x80 as they are.
// Escapes only for bytes from 0x80 and "%25". Brackets only around a whole
// IPv6 address with an optional zone ("%25" then the zone, which may escape
// what a host may hold and a space).
TEST(ParseVless, HostCharacters) {
  // The host and port are compared only for accepted rows, and port needs naming only where it is
  // not the default.
  struct HostCase {
    std::string authority;
    bool ok;
    std::string host;
    int64_t port = 443;
  };
  // An embedded IPv4 address counts as two groups: six groups before it make the full eight, while
  // five make seven and are refused. "::" must stand for at least one group, which
  // "1:2:3:4:5:6:7::8" has no room for. The zone is decoded apart from the address, so
  // "[fe80::1%25my%20if]" gives "fe80::1%my if". A closing bracket alone is allowed in "a]", but
  // in "::1]" the last colon starts a port and "1]" is not a number.
  const HostCase cases[] = {
      {"Ab9.example", true, "Ab9.example"},
      {"a-b_c.d~e", true, "a-b_c.d~e"},
      {"a!$&'()*+,;=b", true, "a!$&'()*+,;=b"},
      {"a<b>\"c", true, "a<b>\"c"},
      {"1.2.3.4", true, "1.2.3.4"},
      {"999.1.1.1", true, "999.1.1.1"},  // a name, not checked as an address
      {"пример.рф", true, "пример.рф"},
      {"\xff\xfe", true, "\xff\xfe"},
      {"%D0%BF.example", true, "п.example"},
      {"a%25b", true, "a%b"},
      {"a]", true, "a]"},
      {"a,b,c", true, "a,b,c"},
      {"!$&'()*+,;=hello!:1", true, "!$&'()*+,;=hello!", 1},
      {"192.168.0.%31", false, ""},
      {"a b", false, ""},
      {"a\\b", false, ""},
      {"a^b", false, ""},
      {"a`b", false, ""},
      {"a{b", false, ""},
      {"a|b", false, ""},
      {"a}b", false, ""},
      {"a%41", false, ""},  // ASCII may not be escaped in a host
      {"a%7e", false, ""},
      {"a%zz", false, ""},
      {"a%", false, ""},
      {"a%8", false, ""},
      {"a[b", false, ""},
      {"a[b]", false, ""},
      {"[::1]", true, "::1"},
      {"[::1]:80", true, "::1", 80},
      {"[::]", true, "::"},
      {"[1:2:3:4:5:6:7:8]", true, "1:2:3:4:5:6:7:8"},
      {"[1::]", true, "1::"},
      {"[::ffff:192.0.2.1]", true, "::ffff:192.0.2.1"},
      {"[1:2:3:4:5:6:192.0.2.1]", true, "1:2:3:4:5:6:192.0.2.1"},
      {"[ABCD:ef01::]", true, "ABCD:ef01::"},
      {"[fe80::1%25eth0]", true, "fe80::1%eth0"},
      {"[fe80::1%25eth0]:443", true, "fe80::1%eth0", 443},
      {"[fe80::1%25my%20if]", true, "fe80::1%my if"},
      {"[fe80::1%25a%2Bb]", true, "fe80::1%a+b"},
      {"[fe80::1%25%25]", true, "fe80::1%%"},
      {"[fe80::1%25%65%6e%301-._~]", true, "fe80::1%en01-._~"},
      {"[2020::2020:20:2020:2020%25Windows%20Loves%20Spaces]:2020", true,
       "2020::2020:20:2020:2020%Windows Loves Spaces", 2020},
      {"[fe80::%31%25en0]", false, ""},
      {"[fe80::1%25]", false, ""},         // empty zone
      {"[fe80::1%25a%2Fb]", false, ""},    // "/" is not a host character
      {"[fe80::1%25a%C3%A9]", false, ""},  // nor an escaped byte from 0x80 in a zone
      {"[fe80::1%eth0]", false, ""},       // "%" not written as "%25"
      {"[192.0.2.1]", false, ""},          // IPv4 never in brackets
      {"[example.com]", false, ""},
      {"[v1.fe80::1]", false, ""},
      {"[]", false, ""},
      {"[:]", false, ""},
      {"[:1]", false, ""},
      {"[1:]", false, ""},
      {"[1::2::3]", false, ""},
      {"[1:2:3:4:5:6:7:8:9]", false, ""},
      {"[1:2:3:4:5:6:7::8]", false, ""},  // "::" standing for no group
      {"[1:2:3:4:5:6:7]", false, ""},
      {"[12345::]", false, ""},
      {"[g::]", false, ""},
      {"[::1.2.3]", false, ""},
      {"[::01.2.3.4]", false, ""},
      {"[::256.2.3.4]", false, ""},
      {"[1:2:3:4:5:192.0.2.1]", false, ""},  // IPv4 not in the last two groups
      {"[::%31]", false, ""},
      {"[::1", false, ""},
      {"[::1]x", false, ""},
      {"[::1]:8x", false, ""},
      {"[::1]]", false, ""},
      {"[[::1]]", false, ""},
      {"x[::1]", false, ""},
      {"::1]", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    Node got;
    // The query after the authority marks where it ends, and the net "raw" checked below shows
    // that parsing went on correctly behind the host. ASSERT ends the whole test at the first row
    // with the wrong verdict, unlike checkCases.
    ASSERT_EQ(ParseVless("vless://id@" + c.authority + "?type=raw", got), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got.Host, c.host);
    EXPECT_EQ(got.Port, c.port);
    EXPECT_EQ(got.Net, "raw");
  }
}

}  // namespace
}  // namespace nerio::chans
