/*
 * Checks three small helpers through direct calls that share no state: text formatting with
 * percent verbs, errors compared by identity, and the reading of decimal 64-bit integers.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/strings.h"

using namespace nerio;

TEST(Format, Verbs) {
  EXPECT_EQ(base::format("порт %d занят: %v", 10815, base::Error::make("bind: address already in use")),
            "порт 10815 занят: bind: address already in use");
  EXPECT_EQ(base::format("%v %v %s", true, false, std::string("x")), "true false x");
  EXPECT_EQ(base::format("%v", base::Error()), "<nil>");
  EXPECT_EQ(base::format("100%% %d", -5), "100% -5");
  // A verb without an argument leaves a visible mark in the text instead of failing.
  EXPECT_EQ(base::format("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(base::format("tail %"), "tail %");
  // The largest uint64_t would print as -1 if it went through a signed type.
  EXPECT_EQ(base::format("%d", uint64_t(18446744073709551615ull)), "18446744073709551615");
}

TEST(Errors, ComparedByIdentity) {
  base::Error a = base::Error::make("отменено");
  // The same text makes a different error, so callers must compare with the shared error object
  // and not with a new one of equal wording.
  base::Error b = base::Error::make("отменено");
  EXPECT_TRUE(a.is(a));
  EXPECT_FALSE(a.is(b));
  EXPECT_FALSE(base::Error());
  EXPECT_TRUE(a);
}

// A number too large is still a number: the call returns true, clamps the value to the nearest
// limit and reports the overflow through inRange alone.
TEST(ParseInt64, Table) {
  struct Case {
    const char* in;
    bool ok;
    long long want;
    bool inRange;
  } cases[] = {
      {"0", true, 0, true},
      {"-12", true, -12, true},
      {"+7", true, 7, true},
      {"9223372036854775807", true, 9223372036854775807LL, true},
      {"9223372036854775808", true, 9223372036854775807LL, false},
      {"-9223372036854775808", true, -9223372036854775807LL - 1, true},
      {"-99999999999999999999", true, -9223372036854775807LL - 1, false},
      {"", false, 0, true},
      {"-", false, 0, true},
      {"1.5", false, 0, true},
      {" 1", false, 0, true},
  };
  for (const auto& c : cases) {
    long long v = 0;
    bool inRange = true;
    EXPECT_EQ(base::parseInt64(c.in, v, &inRange), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
      EXPECT_EQ(inRange, c.inRange) << c.in;
    }
  }
}
