/*
 * Guards nlohmann::json on the way in and escapes its text on the way out. Before the library
 * parses, jsonDepthWithin counts open brackets and uses scanJsonString to step over strings, so
 * that brackets inside them do not count; a text nested too deeply never reaches the parser.
 * dumpJson serialises a value and passes the text through escapeHtmlChars.
 */
#include "base/json.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace nerio::base {

namespace {

// The code unit of the four hex digits at text[i]; -1 when they are not.
int hex4(std::string_view text, size_t i) {
  if (i + 4 > text.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = hexDigitValue(text[k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

}  // namespace

Result<size_t> scanJsonString(std::string_view text, size_t start, std::string* decoded) {
  Result<size_t> r;
  auto fail = [&](const std::string& why, size_t at) {
    r.err = Error::make(format("JSON string at byte %d: %s at byte %d", start, why, at));
    return r;
  };
  if (decoded) decoded->clear();
  if (start >= text.size() || text[start] != '"') return fail("no opening quote", start);
  size_t i = start + 1;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      r.val = i + 1;
      return r;
    }
    if (c < 0x20) return fail(format("unescaped control character 0x%s", hexEncode(text.substr(i, 1))), i);
    if (c >= 0x80) {
      // The whole multi-byte sequence is checked and copied as one unit, and i moves on by its
      // length.
      size_t len = 1;
      bool valid = true;
      decodeRune(text, i, len, valid);
      if (!valid) return fail("byte that is not UTF-8", i);
      if (decoded) decoded->append(text.substr(i, len));
      i += len;
      continue;
    }
    if (c != '\\') {
      if (decoded) *decoded += static_cast<char>(c);
      ++i;
      continue;
    }
    // A backslash as the last byte leaves the loop and is reported as a missing closing quote.
    if (i + 1 >= text.size()) break;
    char e = text[i + 1];
    const char* simple = nullptr;
    switch (e) {
      case '"': simple = "\""; break;
      case '\\': simple = "\\"; break;
      case '/': simple = "/"; break;
      case 'b': simple = "\b"; break;
      case 'f': simple = "\f"; break;
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 't': simple = "\t"; break;
      case 'u': break;
      default: return fail("escape that JSON does not have", i);
    }
    if (simple) {
      if (decoded) *decoded += simple;
      i += 2;
      continue;
    }
    int unit = hex4(text, i + 2);
    if (unit < 0) return fail("\\u without four hex digits", i);
    char32_t cp = static_cast<char32_t>(unit);
    size_t next = i + 6;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("low surrogate without a high one", i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // hex4 succeeded, so next is at most text.size() and substr cannot throw; a text that ends
      // here just fails the comparison.
      int low = text.substr(next, 2) == "\\u" ? hex4(text, next + 2) : -1;
      if (low < 0xDC00 || low > 0xDFFF) return fail("high surrogate without a low one", i);
      cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
      next += 6;
    }
    if (decoded) encodeRune(cp, *decoded);
    i = next;
  }
  return fail("no closing quote", text.size());
}

bool jsonDepthWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      auto end = scanJsonString(text, i);
      if (!end.ok()) return false;
      // end.val is just past the closing quote; one less, because the loop adds one.
      i = end.val - 1;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      // Surplus or mismatched closing brackets are not judged here; the parser refuses them.
      --depth;
    }
  }
  return true;
}

Json parseJson(std::string_view text, int maxDepth) {
  // The same discarded value that a syntax error gives, so callers need one check for both.
  if (!jsonDepthWithin(text, maxDepth)) return Json(Json::value_t::discarded);
  // No callback, and false turns exceptions off.
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

OrderedJson parseOrderedJson(std::string_view text, int maxDepth) {
  if (!jsonDepthWithin(text, maxDepth)) return OrderedJson(OrderedJson::value_t::discarded);
  return OrderedJson::parse(text.begin(), text.end(), nullptr, false);
}

std::string escapeHtmlChars(std::string s) {
  // Each of the three characters grows from one byte to six, hence 5 extra: "a<b" goes from 3
  // bytes to 8. Text without them is returned unchanged.
  size_t extra = 0;
  for (char c : s)
    if (c == '<' || c == '>' || c == '&') extra += 5;
  if (!extra) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string dumpJson(const Json& j, int indent) {
  return escapeHtmlChars(j.dump(indent, ' ', false, Json::error_handler_t::replace));
}

std::string dumpJson(const OrderedJson& j, int indent) {
  return escapeHtmlChars(j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace));
}

std::string stringMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  // get would throw on a number or null, so the type is tested first. Callers cannot tell an
  // absent member from an empty string.
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace nerio::base
