#include "base/json.h"

#include <gtest/gtest.h>

using namespace nerio;

TEST(Json, OutputEscapesHtmlCharactersAndSortsKeys) {
  base::Json j = {{"b", "<a href='x'>&</a>"}, {"a", {{"z", 1}, {"y", base::Json::object()}}}};
  EXPECT_EQ(base::dumpJson(j), R"({"a":{"y":{},"z":1},"b":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})");
  EXPECT_EQ(base::dumpJson(base::Json::object(), 2), "{}");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  base::Json j = std::string("a\xff\xfe" "b");
  EXPECT_NO_THROW(base::dumpJson(j));
}

TEST(Json, HostileInputIsRefusedWithoutThrowing) {
  const std::string cases[] = {"", "{", "[1,2", "nul", std::string(100000, '['), "{\"a\":" + std::string(5000, '{'),
                               std::string("\0\0", 2), "1e99999", "\"\\ud800\""};
  for (const auto& c : cases) {
    base::Json j;
    EXPECT_NO_THROW(j = base::parseJson(c));
  }
  EXPECT_TRUE(base::parseJson(std::string(200, '[') + std::string(200, ']')).is_discarded());
  EXPECT_FALSE(base::parseJson("[[[\"[[[[\"]]]", 3).is_discarded()) << "brackets inside strings do not count";
}

// The one scanner of JSON string literals (the depth guard, the rewriting
// of huge numbers and the raw "settings" member all skip strings with it):
// each case gives where the literal starts, then where it ends (0 when it
// is refused), its value (on a refusal, what was read before the fault)
// and, for a refusal, part of the error text. The JSON reader itself must
// agree on every case.
TEST(Json, ScanStringTable) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    size_t start;
    size_t end;
    std::string value;
    const char* why = "";
  } cases[] = {
      {R"("")", 0, 2, ""},
      {R"("abc")", 0, 5, "abc"},
      {R"("a\"b")", 0, 6, "a\"b"},
      {R"("\\\/\b\f\n\r\t")", 0, 16, "\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4E2D")", 0, 20, "A\xc3\xa9\xe4\xb8\xad"},
      {R"("\ud83d\ude00")", 0, 14, "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00!")", 0, 15, "\xf0\x9f\x98\x80!"},
      {R"("\u0000")", 0, 8, "\0"s},
      {"\"привет\"", 0, 14, "привет"},
      {"\"\x7f\"", 0, 3, "\x7f"},
      {R"("[{\"]}")", 0, 8, "[{\"]}"},
      {R"("x" tail)", 0, 3, "x"},
      {R"({"key": "v"})", 1, 6, "key"},
      {R"({"key": "v"})", 8, 11, "v"},
      // Hostile: truncated, bad escapes, lone surrogates, raw control
      // characters, bytes that are not UTF-8, no string at all.
      {R"("abc)", 0, 0, "abc", "no closing quote at byte 4"},
      {R"("abc\)", 0, 0, "abc", "no closing quote"},
      {R"(")", 0, 0, "", "no closing quote"},
      {R"("\u12)", 0, 0, "", "\\u without four hex digits at byte 1"},
      {R"("\u12g4")", 0, 0, "", "\\u without four hex digits"},
      {R"("\u-123")", 0, 0, "", "\\u without four hex digits"},
      {R"("ab\x41")", 0, 0, "ab", "escape that JSON does not have at byte 3"},
      {R"("\'")", 0, 0, "", "escape that JSON does not have"},
      {R"("\U0041")", 0, 0, "", "escape that JSON does not have"},
      {"\"\\\0\""s, 0, 0, "", "escape that JSON does not have"},
      {R"("\ud800")", 0, 0, "", "high surrogate without a low one at byte 1"},
      {R"("a\ud800x")", 0, 0, "a", "high surrogate without a low one"},
      {R"("\ud800\u0041")", 0, 0, "", "high surrogate without a low one"},
      {R"("\ud800\ud800")", 0, 0, "", "high surrogate without a low one"},
      {R"("\ud800\n")", 0, 0, "", "high surrogate without a low one"},
      {R"("\ud800\udc)", 0, 0, "", "high surrogate without a low one"},
      {R"("\udc00")", 0, 0, "", "low surrogate without a high one"},
      {R"("\ude00\ud83d")", 0, 0, "", "low surrogate without a high one"},
      {"\"a\nb\"", 0, 0, "a", "unescaped control character 0x0a at byte 2"},
      {"\"\x01\"", 0, 0, "", "unescaped control character 0x01"},
      {"\"\0\""s, 0, 0, "", "unescaped control character 0x00"},
      {"\"\t\"", 0, 0, "", "unescaped control character 0x09"},
      {"\"a\xff\"", 0, 0, "a", "byte that is not UTF-8 at byte 2"},
      {"\"\xc0\xaf\"", 0, 0, "", "byte that is not UTF-8"},        // overlong "/"
      {"\"\xed\xa0\x80\"", 0, 0, "", "byte that is not UTF-8"},    // a surrogate in UTF-8
      {"\"\xe4\xb8\"", 0, 0, "", "byte that is not UTF-8"},        // cut short
      {"\"\xf4\x90\x80\x80\"", 0, 0, "", "byte that is not UTF-8"},  // past U+10FFFF
      {"abc", 0, 0, "", "no opening quote at byte 0"},
      {"", 0, 0, "", "no opening quote"},
      {R"("a")", 5, 0, "", "no opening quote at byte 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string value = "left over";
    auto r = base::scanJsonString(c.text, c.start, &value);
    EXPECT_EQ(value, c.value);
    base::Json reader = c.start < c.text.size()
                            ? base::Json::parse(c.text.substr(c.start, c.end ? c.end - c.start : std::string::npos), nullptr, false)
                            : base::Json(base::Json::value_t::discarded);
    if (c.end == 0) {
      ASSERT_FALSE(r.ok()) << "ends at " << r.val;
      EXPECT_NE(r.err.str().find(c.why), std::string::npos) << r.err.str();
      EXPECT_TRUE(reader.is_discarded()) << "the JSON reader refuses it too";
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.err.str();
    EXPECT_EQ(r.val, c.end);
    auto skipOnly = base::scanJsonString(c.text, c.start);
    EXPECT_TRUE(skipOnly.ok() && skipOnly.val == c.end) << "the same end without decoding";
    ASSERT_TRUE(reader.is_string()) << "the JSON reader reads it too";
    EXPECT_EQ(reader.get<std::string>(), c.value);
  }
}

// Strings are skipped whole, escaped quotes included; a text with a broken
// string never counts as within the limit.
TEST(Json, DepthSkipsStrings) {
  struct Case {
    std::string text;
    int maxDepth;
    bool within;
  } cases[] = {
      {R"([["[[[["]])", 2, true},
      {R"([["\"[[[["]])", 2, true},
      {R"([["\\"]])", 2, true},
      {R"([[["x"]]])", 2, false},
      {R"({"a\"{{{": {"b": 1}})", 2, true},
      {R"([["\x"]])", 5, false},
      {R"([["\ud800"]])", 5, false},
      {R"([["open)", 5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::jsonDepthWithin(c.text, c.maxDepth), c.within) << c.text;
}
