/*
 * Turns the raw settings text into a Remote record by starting from the defaults and overwriting
 * one field at a time. ParseRemote first rewrites numbers too large for a double, parses the text
 * once, then passes the object to small readers that look up one key and leave the field alone
 * when its value is missing or of the wrong type. Numbers go through readNumber, so clamping,
 * lifting and acceptance work from the same reading of a value. splitTrim and cut take apart the
 * text form of routing rules for extraRule. Nothing is kept between calls.
 */
#include "acct/remote.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json.h"
#include "base/strings.h"

namespace nerio::acct {

namespace {

using base::Json;

// ---- Numbers -------------------------------------------------------------

// A JSON number as read: its value for range checks, and the value
// truncated toward zero into the 64-bit range (saturating).
struct Number {
  // Holds the size of an integer above the signed range approximately, where whole is already cut
  // to the limit.
  double value = 0;
  int64_t whole = 0;
};

// Casting a double outside the 64-bit range is undefined behaviour, so both ends are tested before
// the cast. Infinities are caught by the same tests, but NaN fails both comparisons, so the caller
// must rule it out first.
int64_t truncSaturate(double d) {
  // 2^63 is exactly representable; anything at or above it saturates.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  // Strictly less, because -2^63 itself is a valid int64_t and can go through the cast.
  if (d < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

std::optional<Number> readNumber(const Json& v) {
  Number n;
  // is_number_integer is also true for unsigned values, hence the second condition: a large
  // unsigned number read as int64_t would wrap to a negative one.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    n.whole = v.get<int64_t>();
    n.value = static_cast<double>(n.whole);
  } else if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    n.whole = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(u);
    n.value = static_cast<double>(u);
  } else if (v.is_number_float()) {
    n.value = v.get<double>();
    if (std::isnan(n.value)) return std::nullopt;
    n.whole = truncSaturate(n.value);
  } else {
    // A number written as a string, such as "20", ends here too, so its key keeps the default.
    return std::nullopt;
  }
  return n;
}

// The pointer leads into obj and is good while obj lives unchanged. An explicit null is returned
// as a value, and the readers then turn it down by its type.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

int64_t clampTo(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// With the range 30 to 3600, 5 becomes 30, 45.9 becomes 45 and 1e30 saturates first and becomes
// 3600.
void readClamp(const Json& obj, const char* key, int64_t lo, int64_t hi, int64_t& out) {
  const Json* v = member(obj, key);
  if (!v) return;
  if (auto n = readNumber(*v)) out = clampTo(n->whole, lo, hi);
}

// Clamps into 0..hi, then lifts 1..4 to 5: 0 switches the feature off, and
// a handful of seconds is too short to mean anything else.
void readClampLift(const Json& obj, const char* key, int64_t hi, int64_t& out) {
  const Json* v = member(obj, key);
  if (!v) return;
  auto n = readNumber(*v);
  if (!n) return;
  // Negative input ends at 0 and so counts as switched off. With hi at 600: -3 gives 0, 0.9 gives
  // 0, 3 gives 5, 700 gives 600.
  int64_t c = clampTo(n->whole, 0, hi);
  out = (c >= 1 && c <= 4) ? 5 : c;
}

// Out-of-range values are ignored rather than clamped; the range check is
// made on the value as written, before truncation.
void readAccept(const Json& obj, const char* key, int64_t lo, int64_t hi, int64_t& out) {
  const Json* v = member(obj, key);
  if (!v) return;
  auto n = readNumber(*v);
  // With the range 3 to 120, 120.5 is refused although it would truncate to 120, and 2.9 is
  // refused as well, while 3.7 passes and is stored as 3.
  if (!n || n->value < static_cast<double>(lo) || n->value > static_cast<double>(hi)) return;
  out = n->whole;
}

void readFlag(const Json& obj, const char* key, bool& out) {
  const Json* v = member(obj, key);
  if (v && v->is_boolean()) out = v->get<bool>();
}

void readText(const Json& obj, const char* key, bool nonEmpty, std::string& out) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return;
  const auto& s = v->get_ref<const std::string&>();
  // With nonEmpty set, an empty string keeps the default; without it, the empty string is stored
  // and can clear a default.
  if (nonEmpty && s.empty()) return;
  out = s;
}

// The non-empty strings of an array; nothing when the key is not an array.
std::optional<std::vector<std::string>> readStrings(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  // Returning nothing here, rather than an empty list, lets callers tell a missing key from an
  // array that holds no usable strings.
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v)
    if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
  return out;
}

// An empty array does replace the list, so the server can clear it. Only a missing key or a
// non-array keeps the old content.
void readList(const Json& obj, const char* key, std::vector<std::string>& out) {
  if (auto v = readStrings(obj, key)) out = std::move(*v);
}

void readAltPorts(const Json& obj, std::vector<int64_t>& out) {
  const Json* v = member(obj, "altPorts");
  if (!v || !v->is_array()) return;
  // Cleared after the type check, so a wrong type keeps the default ports, while an array without
  // a usable port leaves the list empty. [443, 0.5, "80", 70000] gives just 443.
  out.clear();
  for (const auto& e : *v) {
    auto n = readNumber(e);
    // The truncated value must be a usable port: 0.5 is no port 0.
    if (n && n->value < 65536 && n->whole >= 1) out.push_back(n->whole);
  }
}

// "^\d{1,6}(-\d{1,6})?$" with ASCII digits.
bool isDigitRange(std::string_view s) {
  // Consumes the whole run of digits before judging its length, so seven digits fail instead of
  // being read as six with a rest.
  auto digits = [&](size_t& i) {
    size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - b >= 1 && i - b <= 6;
  };
  // For "16-32" the first run stops at index 2, the hyphen is stepped over and the second run ends
  // at 5, the size of the text. "16-" fails because the second run is empty.
  size_t i = 0;
  if (!digits(i)) return false;
  if (i == s.size()) return true;
  if (s[i] != '-') return false;
  ++i;
  return digits(i) && i == s.size();
}

void readXmux(const Json& obj, std::map<std::string, XmuxValue>& out) {
  const Json* v = member(obj, "xmux");
  if (!v || !v->is_object()) return;
  static const char* const kNames[] = {"maxConcurrency", "maxConnections", "cMaxReuseTimes", "hMaxRequestTimes",
                                       "hMaxReusableSecs"};
  out.clear();
  // Walking the fixed names rather than the object's own members drops unknown keys without a
  // further check.
  for (const char* name : kNames) {
    const Json* e = member(*v, name);
    if (!e) continue;
    // Numbers are stored without a range check, and digit text stays text: 16 is stored as an
    // integer, "16" as a string. An entry of another form is left out and the others stay.
    if (auto n = readNumber(*e)) {
      out[name] = n->whole;
    } else if (e->is_string() && isDigitRange(e->get_ref<const std::string&>())) {
      out[name] = e->get<std::string>();
    }
  }
}

void readExtraRules(const Json& obj, std::vector<Json>& out) {
  // A malformed rule is skipped on its own and does not affect its neighbours.
  for (const auto& s : readStrings(obj, "extraRules").value_or(std::vector<std::string>{}))
    if (auto r = extraRule(s)) out.push_back(std::move(*r));
}

// ---- Overflowing numbers --------------------------------------------------

// Whole-token check of the JSON number grammar.
bool isJsonNumber(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    size_t b = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > b;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // After a leading zero no more integer digits are taken, so "012" stops at index 1 and fails the
  // final length check.
  if (i < t.size() && t[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The JSON reader refuses a number beyond the double range as a syntax
// error, which would throw away every other key. Such a number is rewritten
// as the largest double of its sign, so it clamps like any other huge value.
// Returns nothing when no number needs it (the common case).
std::optional<std::string> saturateHugeNumbers(std::string_view text) {
  std::optional<std::string> out;
  // Start of the input not yet copied to out. As out stays unset until the first rewrite, ordinary
  // text costs a scan but no copy.
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Strings are stepped over whole, so digits inside them, such as "1e999" in quotes, are not
    // touched.
    if (c == '"') {
      // A broken string makes the reader refuse the text; nothing after it
      // needs rewriting.
      auto end = base::scanJsonString(text, i);
      if (!end.ok()) break;
      // Set one back because the loop's own increment then lands just after the closing quote.
      i = end.val - 1;
      continue;
    }
    // A token starts at a digit or a minus sign, so the letter e in true or false cannot begin
    // one.
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t b = i;
    bool exponent = false;
    while (i < text.size()) {
      char d = text[i];
      if (d == 'e' || d == 'E') exponent = true;
      else if (!(d >= '0' && d <= '9') && d != '-' && d != '+' && d != '.') break;
      ++i;
    }
    std::string_view tok = text.substr(b, i - b);
    --i;  // the loop's ++i resumes at the character after the token
    // Without an exponent only a mantissa of more than 308 digits overflows.
    if (!exponent && tok.size() < 300) continue;
    // The scan above accepts loose runs such as 1-2e5. They are left as they are, so that the
    // parser still refuses them and a rewrite cannot turn broken JSON into valid JSON.
    if (!isJsonNumber(tok)) continue;
    // strtod needs a terminated string, and a view into the middle of the text has no terminator.
    std::string copy(tok);
    double d = std::strtod(copy.c_str(), nullptr);
    // Overflow makes strtod return infinity. A tiny number such as 1e-400 does not, so it stays as
    // written.
    if (!std::isinf(d)) continue;
    if (!out) out.emplace();
    // Copies the untouched stretch before the token, then the replacement follows: in
    // {"a":1e999,"b":2} the first piece is {"a": and the rest from the comma on is added after the
    // loop.
    out->append(text.substr(copied, b - copied));
    out->append(tok[0] == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308");
    copied = b + tok.size();
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

Remote BuiltinRemote() { return Remote{}; }

std::vector<std::string> ruDirectDefaults() {
  std::vector<std::string> out = {"domain:ru", "domain:su", "domain:xn--p1ai"};
  const auto& services = base::settings().ruServiceDomains;
  out.insert(out.end(), services.begin(), services.end());
  out.push_back("geosite:category-ru");
  return out;
}

// The record is filled with defaults before anything is read, so each early return gives a
// complete record.
Remote ParseRemote(std::string_view settings) {
  Remote r;
  if (settings.empty()) return r;
  auto rewritten = saturateHugeNumbers(settings);
  // The view may point into rewritten, which therefore has to stay alive through the parse.
  Json obj = base::parseJson(rewritten ? std::string_view(*rewritten) : settings);
  if (obj.is_discarded() || !obj.is_object()) return r;

  readText(obj, "xPadding", false, r.xPadding);
  readClampLift(obj, "h2KeepAliveSec", 600, r.h2KeepAliveSec);
  readXmux(obj, r.xmux);
  readClampLift(obj, "tcpKeepAliveIdleSec", 600, r.tcpKeepAliveIdleSec);
  readClampLift(obj, "tcpKeepAliveIntervalSec", 300, r.tcpKeepAliveIntervalSec);
  readClamp(obj, "bufferSizeKB", 4, 512, r.bufferSizeKB);
  readClamp(obj, "connIdleSec", 30, 3600, r.connIdleSec);
  readAltPorts(obj, r.altPorts);
  // Unlike the lists read by readList, an empty array keeps the default here, so the settings
  // cannot leave the record without these entries by sending [].
  if (auto v = readStrings(obj, "dnsOther"); v && !v->empty()) r.dnsOther = std::move(*v);
  readText(obj, "dnsDirect", false, r.dnsDirect);
  readAccept(obj, "watchdogTickSec", 3, 120, r.watchdogTickSec);
  readClamp(obj, "restartCoreOnStrike", 0, 10, r.restartCoreOnStrike);
  readClamp(obj, "strikesToSwitch", 1, 10, r.strikesToSwitch);
  readFlag(obj, "waitProbe", r.waitProbe);
  readClamp(obj, "waitUpKB", 1, 1024, r.waitUpKB);
  readClamp(obj, "waitEverySec", 5, 3600, r.waitEverySec);
  readFlag(obj, "slowSwitch", r.slowSwitch);
  readClamp(obj, "slowSwitchMaxKBs", 1, 1048576, r.slowSwitchMaxKBs);
  readClamp(obj, "slowSwitchWaitSec", 1, 3600, r.slowSwitchWaitSec);
  readClamp(obj, "slowSwitchRatio", 2, 100, r.slowSwitchRatio);
  readClamp(obj, "slowSwitchEverySec", 60, 86400, r.slowSwitchEverySec);
  readFlag(obj, "speedOrder", r.speedOrder);
  readFlag(obj, "measureOrder", r.measureOrder);
  readClamp(obj, "measureTimeoutMs", 200, 10000, r.measureTimeoutMs);
  readFlag(obj, "nameWatch", r.nameWatch);
  readFlag(obj, "reserveReturn", r.reserveReturn);
  readClamp(obj, "reserveReturnEverySec", 30, 86400, r.reserveReturnEverySec);
  readClamp(obj, "reserveReturnBadSec", 0, 86400, r.reserveReturnBadSec);
  readClamp(obj, "failoverShare", 0, 100, r.failoverShare);
  readClamp(obj, "failoverProbeSec", 5, 300, r.failoverProbeSec);
  if (const Json* v = member(obj, "failoverUrl");
      v && v->is_string() && base::startsWith(v->get_ref<const std::string&>(), "https://"))
    r.failoverUrl = v->get<std::string>();
  readClamp(obj, "lastGoodHours", 0, 720, r.lastGoodHours);
  readFlag(obj, "restartCoreOnNetworkChange", r.restartCoreOnNetworkChange);
  // Empty text is accepted here because it switches fragmentation off; the two fields after it
  // refuse empty text and keep their defaults.
  readText(obj, "fragmentPackets", false, r.fragmentPackets);
  readText(obj, "fragmentLength", true, r.fragmentLength);
  readText(obj, "fragmentInterval", true, r.fragmentInterval);
  readList(obj, "ruZones", r.ruZones);
  readList(obj, "ruServices", r.ruServices);
  readList(obj, "directServices", r.directServices);
  readList(obj, "ruIps", r.ruIps);
  readExtraRules(obj, r.extraRules);
  return r;
}

// "direct; domain=domain:ru, domain:su; port=443" splits into three pieces and gives outboundTag
// "direct", domain as a list of two and port as the text "443".
std::optional<Json> extraRule(std::string_view text) {
  std::vector<std::string> pieces = splitTrim(text, ";");
  if (pieces.size() < 2) return std::nullopt;
  const std::string& tag = pieces[0];
  if (tag != "direct" && tag != "proxy" && tag != "block") return std::nullopt;
  Json rule = Json::object();
  rule["type"] = "field";
  rule["outboundTag"] = tag;
  for (size_t i = 1; i < pieces.size(); ++i) {
    CutResult kv = cut(pieces[i], "=");
    // One bad piece discards the whole rule: a rule that silently lost a matcher would apply to
    // more traffic than its text says.
    if (!kv.found || kv.after.empty()) return std::nullopt;
    if (kv.before == "ip" || kv.before == "domain") {
      rule[kv.before] = splitTrim(kv.after, ",");
    } else if (kv.before == "port" || kv.before == "network") {
      // Kept as one string, commas included, so "80,443" is not split as ip and domain are.
      rule[kv.before] = kv.after;
    } else {
      return std::nullopt;
    }
  }
  return rule;
}

std::vector<std::string> splitTrim(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  auto add = [&](std::string_view piece) {
    piece = base::trimView(piece);
    if (!piece.empty()) out.emplace_back(piece);
  };
  // Searching for an empty separator would succeed at start each time without moving on, and the
  // loop below would not end.
  if (sep.empty()) {
    add(text);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      add(text.substr(start));
      return out;
    }
    add(text.substr(start, pos - start));
    // Continues after the separator. For "a; ;b" the middle piece trims to nothing and is dropped
    // by add, leaving a and b.
    start = pos + sep.size();
  }
}

CutResult cut(std::string_view text, std::string_view sep) {
  CutResult r;
  size_t pos = sep.empty() ? std::string_view::npos : text.find(sep);
  if (pos == std::string_view::npos) {
    r.before = base::trim(text);
    // found stays false here, which lets a caller tell "port" from "port=", where after is empty
    // in both cases.
    return r;
  }
  r.before = base::trim(text.substr(0, pos));
  // Later separators stay in the second part: "a=b=c" gives a and b=c.
  r.after = base::trim(text.substr(pos + sep.size()));
  r.found = true;
  return r;
}

}  // namespace nerio::acct
