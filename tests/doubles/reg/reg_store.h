// The file behind the "reg" stand-in: one JSON object
//   {"KEY": {"NAME": {"type": "REG_SZ", "data": "text"}, …}, …}
// with keys written with their full root name ("HKEY_CURRENT_USER\…").
// Key and value names compare without regard to letter case, as Windows
// does. REG_DWORD and REG_QWORD data are JSON numbers.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nerio::doubles::regstore {

using Json = nlohmann::json;

// The key with its root written in full ("HKCU\X" → "HKEY_CURRENT_USER\X")
// and trailing backslashes dropped; nothing for an unknown root.
std::optional<std::string> canonicalKey(const std::string& key);
// Reads the registry file; a missing or empty file is an empty registry.
// False with a reason when the file is unreadable or not a JSON object.
bool load(const std::string& path, Json& out, std::string& why);
// Replaces the file (a temporary file renamed over it).
bool save(const std::string& path, const Json& reg);
// The stored spelling of `key` / of the value `name` in `values`; nothing
// when absent.
std::optional<std::string> findKey(const Json& reg, const std::string& key);
std::optional<std::string> findName(const Json& values, const std::string& name);
// A value as "reg query" shows it: REG_DWORD as 0x1, text as it is.
std::string display(const Json& value);

// For tests: the value `name` of `key` in the registry file `path` as "reg
// query" shows it; nothing when the key or the value is absent.
std::optional<std::string> readValue(const std::string& path, const std::string& key, const std::string& name);

}  // namespace nerio::doubles::regstore
