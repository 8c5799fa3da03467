// The account sync's helpers: the time-zone name sent with the
// subscription request.
#pragma once

#include <string>

namespace nerio::engine {

// The IANA zone for a Windows time-zone key name; "" when not in the table.
std::string ianaZoneFor(const std::string& windowsName);
// The IANA zone of the computer's Windows time zone, from the registry;
// "" when unknown.
std::string windowsTimeZone();
// "TZ" when set (sent unchanged), else windowsTimeZone().
std::string timeZone();

}  // namespace nerio::engine
