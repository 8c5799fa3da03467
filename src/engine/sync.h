// The account sync's helpers: the time-zone name sent with the
// subscription request.
#pragma once

#include <string>

namespace nerio::engine {

// The IANA zone for a Windows time-zone key name; "" when not in the table.
std::string ianaZoneFor(const std::string& windowsName);
// The IANA zone named by "reg query" output of the "TimeZoneKeyName"
// value: the rest of the first line that holds "REG_SZ", trimmed, looked up
// in the table; "" when there is no such line or no such row.
std::string zoneFromRegOutput(const std::string& output);
// The IANA zone of the computer's Windows time zone, from the registry;
// "" when unknown.
std::string windowsTimeZone();
// "TZ" when set (sent unchanged), else windowsTimeZone().
std::string timeZone();

}  // namespace nerio::engine
