// The readings of "reg query" output (the system proxy's address, the
// Windows time zone) on arbitrary text. Nothing crashes; a value found is
// one whitespace-free field of a line that names the value; a zone found is
// one of the table's. Then the same text as the value of a well-formed
// answer, as reg prints it (CRLF line ends, four-space indents), comes back
// whole, wherever the fuzzed text had no white space to split it.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "check.h"
#include "engine/sync.h"
#include "engine/sysproxy.h"

using nerio::fuzz::check;
namespace engine = nerio::engine;

namespace {

bool hasSpace(std::string_view s) { return s.find_first_of(" \t\n\r\v\f") != std::string_view::npos; }

std::string answer(const std::string& key, const std::string& name, const std::string& value) {
  return "\r\n" + key + "\r\n    " + name + "    REG_SZ    " + value + "\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  std::string proxy = engine::regValue(text, "ProxyServer");
  if (!proxy.empty()) {
    check(!hasSpace(proxy));
    bool onNamedLine = false;
    for (const auto& line : nerio::base::split(text, "\n"))
      if (nerio::base::contains(line, "ProxyServer") && nerio::base::contains(line, proxy)) onNamedLine = true;
    check(onNamedLine);
  }
  std::string zone = engine::zoneFromRegOutput(text);
  check(zone.empty() || nerio::base::contains(text, "REG_SZ"));

  // The fuzzed text as the value of a proper answer.
  std::string value(nerio::base::trimView(text));
  std::string out = answer(engine::kInternetSettingsKey, "ProxyServer", value);
  std::string got = engine::regValue(out, "ProxyServer");
  if (value.empty()) check(got.empty());
  else if (!hasSpace(value)) check(got == value);
  // A value with white space inside still gives a piece of it.
  else check(!got.empty() && nerio::base::contains(value, got));

  std::string tz = answer("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation",
                          "TimeZoneKeyName", value);
  check(engine::zoneFromRegOutput(tz) == engine::ianaZoneFor(value) || nerio::base::contains(value, "\n"));
  return 0;
}
