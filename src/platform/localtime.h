// The computer's local time.
#pragma once

#include <cstdint>

namespace nerio::platform {

// Broken-down local time of a Unix time, and the offset from UTC in
// seconds that applied at that moment.
struct LocalTime {
  int year, month, day, hour, minute, second;  // month 1–12
  long utcOffset;
};
LocalTime localTime(int64_t unixSeconds);

}  // namespace nerio::platform
