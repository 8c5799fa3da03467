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
