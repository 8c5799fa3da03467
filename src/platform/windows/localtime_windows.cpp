// Local time on Windows, by the computer's time zone and its rules for the
// year in question.
#include "platform/localtime.h"

#include "platform/windows/wide.h"

namespace nerio::platform {

namespace {
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDiff = 116444736000000000LL;

int64_t toTicks(const SYSTEMTIME& st) {
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
}  // namespace

LocalTime localTime(int64_t unixSeconds) {
  int64_t ticks = unixSeconds * 10000000LL + kEpochDiff;
  FILETIME ft{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  SYSTEMTIME utc{}, loc{};
  FileTimeToSystemTime(&ft, &utc);
  // The zone's rules for that very year (Russia changed its offsets more
  // than once), where the system keeps them.
  TIME_ZONE_INFORMATION tzi{};
  bool ok = GetTimeZoneInformationForYear(utc.wYear, nullptr, &tzi) &&
            SystemTimeToTzSpecificLocalTime(&tzi, &utc, &loc);
  if (!ok && !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &loc)) loc = utc;
  long offset = static_cast<long>((toTicks(loc) - toTicks(utc)) / 10000000LL);
  return LocalTime{loc.wYear, loc.wMonth, loc.wDay, loc.wHour, loc.wMinute, loc.wSecond, offset};
}

}  // namespace nerio::platform
