/*
 * Translates scripted answers and recorded requests to and from JSON. Each direction has a writer
 * and a reader that must agree on member names, and both go through the same text and pair
 * helpers. Text that is not UTF-8 travels as base64 under the member's name with "64" added, so
 * arbitrary bytes survive the trip. Readers report bad input by throwing BadMember, with a message
 * naming the problem.
 */
#include "doubles/service/control_wire.h"

#include <sodium.h>

#include <algorithm>
#include <limits>

namespace nerio::doubles::wire {

namespace {

// A test never waits minutes; a longer delay is a mistake in the script.
constexpr int64_t kMaxDelayMs = 120000;

// An absent member reads as null, so callers treat "absent" and "null" alike. The shared null is
// static because a reference to it is returned.
const base::Json& member(const base::Json& obj, const std::string& key) {
  static const base::Json none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

int64_t intMember(const base::Json& obj, const std::string& key, int64_t fallback, int64_t lo, int64_t hi) {
  const base::Json& v = member(obj, key);
  if (v.is_null()) return fallback;
  if (!v.is_number_integer()) throw BadMember("\"" + key + "\" must be a whole number");
  // Checked before the signed conversion, which would turn 9223372036854775808 into a negative
  // number and make the range message misleading.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    throw BadMember("\"" + key + "\" is out of range");
  int64_t n = v.get<int64_t>();
  if (n < lo || n > hi)
    throw BadMember("\"" + key + "\" must be from " + std::to_string(lo) + " to " + std::to_string(hi));
  return n;
}

base::Json pairsJson(const std::vector<std::pair<std::string, std::string>>& pairs) {
  base::Json out = base::Json::array();
  for (const auto& [name, value] : pairs) {
    base::Json p = base::Json::object();
    putText(p, "name", name);
    putText(p, "value", value);
    out.push_back(std::move(p));
  }
  return out;
}

// Absent or null gives an empty list. Order and repeated names are kept, as headers may need both.
std::vector<std::pair<std::string, std::string>> pairsFrom(const base::Json& obj, const std::string& key) {
  std::vector<std::pair<std::string, std::string>> out;
  const base::Json& v = member(obj, key);
  if (v.is_null()) return out;
  if (!v.is_array()) throw BadMember("\"" + key + "\" must be an array of {\"name\",\"value\"}");
  for (const auto& p : v) {
    if (!p.is_object()) throw BadMember("\"" + key + "\" must be an array of {\"name\",\"value\"}");
    onlyMembers(p, {"name", "value"});
    out.emplace_back(getText(p, "name"), getText(p, "value"));
  }
  return out;
}

}  // namespace

// Decodes each sequence to its code point: the lead byte gives the count n of continuation bytes,
// and each of those adds six bits. E2 82 AC starts with 0x02, becomes 0x82, then 0x20AC. Empty
// text is valid.
bool isUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      // Leads 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 only values past
      // Unicode, so both fall through to the refusal.
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead and its n continuation bytes must all be present; this keeps the loop below inside
    // the text.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
      return false;
    i += n + 1;
  }
  return true;
}

// JSON strings hold Unicode text, so other bytes need the coded form. Exactly one of the two
// members is written, which getText insists on.
void putText(base::Json& obj, const std::string& key, const std::string& bytes) {
  if (isUtf8(bytes)) obj[key] = bytes;
  else obj[key + "64"] = base64(bytes);
}

std::string getText(const base::Json& obj, const std::string& key, const std::string& fallback) {
  const base::Json& plain = member(obj, key);
  const base::Json& coded = member(obj, key + "64");
  if (!plain.is_null() && !coded.is_null()) throw BadMember("\"" + key + "\" and \"" + key + "64\" both given");
  if (!plain.is_null()) {
    if (!plain.is_string()) throw BadMember("\"" + key + "\" must be a string");
    return plain.get<std::string>();
  }
  if (coded.is_null()) return fallback;
  if (!coded.is_string()) throw BadMember("\"" + key + "64\" must be a base64 string");
  const auto& text = coded.get_ref<const std::string&>();
  // Room for three bytes per full group of four characters, plus three for a leftover group: 8
  // characters get 9 bytes and decode to at most 6. The real length is set afterwards.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character without failing, so the
  // end must also be compared with the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    throw BadMember("\"" + key + "64\" is not standard base64");
  out.resize(len);
  return out;
}

void onlyMembers(const base::Json& obj, const std::vector<std::string>& known) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string k = it.key();
    // "body64" is checked as "body", so lists of known names need only the plain form. A member
    // called just "64" is left whole.
    if (k.size() > 2 && k.ends_with("64")) k.resize(k.size() - 2);
    if (std::find(known.begin(), known.end(), k) == known.end()) {
      std::string list;
      for (const auto& n : known) list += (list.empty() ? "" : ", ") + n;
      throw BadMember("unknown member \"" + it.key() + "\" (" + (list.empty() ? "this route takes none" : "known: " + list) +
                      ")");
    }
  }
}

base::Json scriptJson(const std::string& host, const std::string& path, const Answer& a) {
  base::Json j = base::Json::object();
  putText(j, "host", host);
  putText(j, "path", path);
  j["status"] = a.status;
  putText(j, "body", a.body);
  putText(j, "contentType", a.contentType);
  j["headers"] = pairsJson(a.headers);
  j["delayMs"] = static_cast<int64_t>(a.delay.count());
  // Written only when set, because a cut after 0 bytes differs from no cut at all.
  if (a.cutAfter) j["cutBytes"] = static_cast<uint64_t>(*a.cutAfter);
  if (a.dripPieces > 0) {
    j["dripPieces"] = a.dripPieces;
    j["dripMs"] = static_cast<int64_t>(a.dripOver.count());
  }
  return j;
}

Script scriptFrom(const base::Json& j) {
  if (!j.is_object()) throw BadMember("the body must be a JSON object");
  onlyMembers(j, {"host", "path", "status", "body", "contentType", "headers", "delayMs", "cutBytes", "dripPieces", "dripMs"});
  Script s;
  s.host = getText(j, "host");
  // Either form will do. Without this check a missing path would quietly become getText's
  // fallback; an empty path that is given still passes.
  if (member(j, "path").is_null() && member(j, "path64").is_null()) throw BadMember("\"path\" is required");
  s.path = getText(j, "path");
  s.answer.status = static_cast<int>(intMember(j, "status", 200, 100, 999));
  s.answer.body = getText(j, "body");
  // The answer's own default content type serves as the fallback, so it is defined in one place.
  s.answer.contentType = getText(j, "contentType", s.answer.contentType);
  s.answer.headers = pairsFrom(j, "headers");
  s.answer.delay = std::chrono::milliseconds(intMember(j, "delayMs", 0, 0, kMaxDelayMs));
  // Tested for presence first, so that a given 0 sets cutAfter while an absent member leaves it
  // empty.
  if (!member(j, "cutBytes").is_null())
    s.answer.cutAfter = static_cast<size_t>(intMember(j, "cutBytes", 0, 0, std::numeric_limits<int64_t>::max()));
  s.answer.dripPieces = static_cast<int>(intMember(j, "dripPieces", 0, 0, 10000));
  s.answer.dripOver = std::chrono::milliseconds(intMember(j, "dripMs", 0, 0, kMaxDelayMs));
  return s;
}

base::Json recordedJson(const Recorded& r) {
  base::Json j = base::Json::object();
  putText(j, "host", r.host);
  // Written only when true; the reader takes an absent member as false.
  if (r.plain) j["plain"] = true;
  putText(j, "method", r.method);
  putText(j, "path", r.path);
  putText(j, "query", r.query);
  j["params"] = pairsJson({r.params.begin(), r.params.end()});
  j["headers"] = pairsJson(r.headers);
  putText(j, "body", r.body);
  return j;
}

// Unlike a script, a recorded request may carry unknown members, which are ignored, and absent
// text members take getText's fallback.
Recorded recordedFrom(const base::Json& j) {
  if (!j.is_object()) throw BadMember("a recorded request must be a JSON object");
  Recorded r;
  r.host = getText(j, "host");
  const base::Json& plain = member(j, "plain");
  if (!plain.is_null() && !plain.is_boolean()) throw BadMember("\"plain\" must be true or false");
  r.plain = plain.is_boolean() && plain.get<bool>();
  r.method = getText(j, "method");
  r.path = getText(j, "path");
  r.query = getText(j, "query");
  for (auto& p : pairsFrom(j, "params")) r.params.emplace(std::move(p));
  r.headers = pairsFrom(j, "headers");
  r.body = getText(j, "body");
  return r;
}

}  // namespace nerio::doubles::wire
