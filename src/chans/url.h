// The part of URL syntax that share links need, read as Go's net/url reads
// it (RFC 3986 with a few leniencies): the Go-based VLESS tools read links
// that way, so a link means the same thing here as there.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace nerio::chans {

// Whether `s` holds an ASCII control character (below 0x20, or 0x7F).
bool hasControlChar(std::string_view s);

enum class Unescape { Path, Host, Zone, UserInfo, QueryComponent, Fragment };

// Percent-decodes `s` for the given URL component into `out`. False on a
// malformed escape; in Host and Zone mode also on an ASCII character a host
// may not hold, and on an escape a host may not use (Host: only bytes from
// 0x80 and "%25"; Zone: only what a host may hold, a space, or "%25").
// QueryComponent turns "+" into a space.
bool urlUnescape(std::string_view s, Unescape mode, std::string& out);

// What follows the user information of a URL.
struct UrlTail {
  std::string host;      // decoded, without port and without IPv6 brackets
  std::string port;      // digits only; empty when absent
  std::string rawQuery;  // undecoded, without "?"
  std::string fragment;  // decoded, without "#"
};

// Reads `text` the way a URL "scheme://" + text is read: authority up to the
// first "/", "?" or "#" (its host after the last "@" there, the user
// information before it checked), path, query, fragment. False when it is
// not such a text: a control character anywhere, a port with other than
// digits, a bad escape in the user information, host, path or fragment, a
// character not allowed in a host, brackets that do not hold an IPv6
// literal. The host may come out empty.
bool parseUrlTail(std::string_view text, UrlTail& out);

// The first value of every key of a query, key and value form-decoded.
// Pieces between "&" that hold ";" or a bad escape are skipped; a piece
// without "=" is a key with an empty value.
std::map<std::string, std::string, std::less<>> firstQueryValues(std::string_view rawQuery);

}  // namespace nerio::chans
