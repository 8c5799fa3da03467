// How the Xray core's configuration reader reads the text forms that the
// service's settings can put into the document: integer ranges, port
// lists, addresses and networks of the routing rules, DNS server addresses.
// Each function answers what the reader of the core this engine ships does
// with the text (its own rules, and those of Go's strconv, net and net/url
// that it relies on), so that the engine can tell beforehand which values
// the core would refuse. Pure; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace nerio::engine::coreform {

// Go's strconv.Atoi on a 64-bit system: an optional sign, then decimal
// digits only, within the 64-bit range.
std::optional<int64_t> atoi(std::string_view s);

// The core's range text ("N", "N-M", negatives allowed, "" as 0-0), as
// read for fragmentation's "packets": the two ends as written.
std::optional<std::pair<int64_t, int64_t>> rangeText(std::string_view s);

// An integer range of the core ("Int32Range"): the ends, cut to 32 bits
// the way the core converts them, smaller first.
struct Int32Range {
  int32_t from = 0;
  int32_t to = 0;
  bool operator==(const Int32Range&) const = default;
};
// Written as a JSON string.
std::optional<Int32Range> int32Range(std::string_view text);
// Written as a JSON number: it must fit 32 bits.
std::optional<Int32Range> int32Range(int64_t number);

// A routing rule's "port" text: comma-separated ports and "from-to"
// ranges, each at most 65535.
bool portListAccepted(std::string_view text);

// An entry of a routing rule's "ip" list that is an address or a network
// ("a.b.c.d/n", "v6/n"); the data-file forms ("geoip:", "ext:") are not
// this function's.
bool networkAccepted(std::string_view text);

// A DNS server address of the document: an IP address, or a text the core
// reads as a URL (DNS over HTTPS, TCP, QUIC) or a name.
bool dnsAddressAccepted(std::string_view text);

// Go's net/url.Parse: whether it parses `text` without an error.
bool urlParses(std::string_view text);

// A server's xhttp "mode".
bool xhttpModeAccepted(std::string_view mode);

}  // namespace nerio::engine::coreform
