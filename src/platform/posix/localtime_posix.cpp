// Local time on POSIX systems.
#include <ctime>

#include "platform/localtime.h"

namespace nerio::platform {
LocalTime localTime(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm{};
  localtime_r(&t, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_gmtoff};
}
}  // namespace nerio::platform
