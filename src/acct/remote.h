// The server-controlled tuning: the channel list's "settings" object read
// into one typed record in which every value has a built-in default and
// every number a permitted range.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/settings.h"

namespace nerio::acct {

// One "xmux" value: an integer, or a digit range such as "16-32".
using XmuxValue = std::variant<int64_t, std::string>;

// One field per settings key, named after it. Units follow the suffix:
// Sec seconds, Ms milliseconds, Hours hours, KB kilobytes, KBs kilobytes per
// second, Share percent. A default-constructed record holds the built-in
// defaults (the resolver and probe defaults come from the build settings).
struct Remote {
  std::string xPadding = "100-1000";
  int64_t h2KeepAliveSec = 20;
  std::map<std::string, XmuxValue> xmux;  // empty: none
  int64_t tcpKeepAliveIdleSec = 30;
  int64_t tcpKeepAliveIntervalSec = 15;
  int64_t bufferSizeKB = 32;
  int64_t connIdleSec = 1800;
  std::vector<int64_t> altPorts = {8443, 2053, 2083, 2087, 2096};
  std::vector<std::string> dnsOther = base::settings().dnsOther;
  std::string dnsDirect = base::settings().dnsDirect;
  int64_t watchdogTickSec = 10;
  int64_t restartCoreOnStrike = 1;
  int64_t strikesToSwitch = 2;
  bool waitProbe = true;
  int64_t waitUpKB = 3;
  int64_t waitEverySec = 60;
  bool slowSwitch = true;
  int64_t slowSwitchMaxKBs = 1024;
  int64_t slowSwitchWaitSec = 120;
  int64_t slowSwitchRatio = 3;
  int64_t slowSwitchEverySec = 1800;
  bool speedOrder = true;
  bool measureOrder = true;
  int64_t measureTimeoutMs = 1500;
  bool nameWatch = true;
  bool reserveReturn = true;
  int64_t reserveReturnEverySec = 300;
  int64_t reserveReturnBadSec = 600;
  int64_t failoverShare = 0;
  int64_t failoverProbeSec = 15;
  std::string failoverUrl = base::settings().failoverUrl;
  int64_t lastGoodHours = 72;
  bool restartCoreOnNetworkChange = true;
  std::string fragmentPackets;  // fragmentation is on when not empty
  std::string fragmentLength = "100-200";
  std::string fragmentInterval = "10-20";
  std::vector<std::string> ruZones;
  std::vector<std::string> ruServices;
  std::vector<std::string> directServices;
  std::vector<std::string> ruIps;
  std::vector<base::Json> extraRules;  // routing rule objects, as extraRule made them

  bool operator==(const Remote&) const = default;
};

// The all-defaults record.
Remote BuiltinRemote();

// Reads the raw "settings" bytes. Never fails: empty input, input that is
// not a JSON object and broken JSON give the defaults; a missing key, a
// value of the wrong type or an unusable value keeps that key's default;
// numbers out of range are clamped. Numbers beyond the 64-bit range
// saturate at its ends before clamping (a number too large even for a
// double counts as the largest double), so a huge value for one key clamps
// to its upper bound and never spoils the other keys. Pure: no I/O.
Remote ParseRemote(std::string_view settings);

// The direct-routing matchers used when the settings name no Russian zones
// and no Russian services: the three Russian zones, the ten service domains
// of the build, "geosite:category-ru".
std::vector<std::string> ruDirectDefaults();

// One extra routing rule from its text form "TAG; key=value; …" with TAG one
// of "direct", "proxy", "block" and keys "ip", "domain" (comma-separated
// lists), "port", "network" (texts); a later key replaces an earlier one.
// Returns the rule object ("type" "field", "outboundTag" TAG, the matchers),
// or nothing when any piece is malformed.
std::optional<base::Json> extraRule(std::string_view text);

// The pieces between separators, each trimmed of white space, empty pieces
// dropped. An empty separator never matches (one piece: the trimmed text).
std::vector<std::string> splitTrim(std::string_view text, std::string_view sep);

struct CutResult {
  std::string before;  // the whole trimmed text when the separator is absent
  std::string after;
  bool found = false;
};
// Splits at the first occurrence of `sep`; both sides trimmed of white
// space. An empty separator never matches.
CutResult cut(std::string_view text, std::string_view sep);

}  // namespace nerio::acct
