// JSON in and out. Reading never throws; writing escapes <, > and & as
// \u003c, \u003e and \u0026 (so the text is safe inside an HTML page) and
// replaces invalid UTF-8 instead of failing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nerio::base {

using Json = nlohmann::json;                // objects with keys in byte order
using OrderedJson = nlohmann::ordered_json;  // objects in insertion order

// Parses a JSON text; a discarded value (is_discarded()) when it is not
// JSON or nests deeper than `maxDepth`.
Json parseJson(std::string_view text, int maxDepth = 128);
OrderedJson parseOrderedJson(std::string_view text, int maxDepth = 128);

// Serialises compactly (indent < 0) or with `indent` spaces per level.
std::string dumpJson(const Json& j, int indent = -1);
std::string dumpJson(const OrderedJson& j, int indent = -1);

// Rewrites <, > and & in a serialised JSON text as \u003c, \u003e, \u0026;
// outside strings these characters cannot occur.
std::string escapeHtmlChars(std::string s);

// Whether brackets nest no deeper than `maxDepth` (strings are skipped).
// False too when a string in the text is not a valid JSON string: the
// reader refuses such a text anyway.
bool jsonDepthWithin(std::string_view text, int maxDepth);

// Reads the string literal whose opening quote is text[start], by the same
// rules as the JSON reader: no raw control character, only the escapes
// \" \\ \/ \b \f \n \r \t and \uXXXX, surrogates only in pairs, UTF-8
// only. Returns the index just past the closing quote, or an error that
// names the first fault and its byte offset in `text`. `decoded`, when
// given, receives the string's value (UTF-8); on an error it holds what was
// read before the fault.
Result<size_t> scanJsonString(std::string_view text, size_t start, std::string* decoded = nullptr);

// Member helpers for hostile documents: the member's text when it is a
// string, else "".
std::string stringMember(const Json& obj, const char* key);

}  // namespace nerio::base
