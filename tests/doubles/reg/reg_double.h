// The "reg" stand-in for tests: where it is, and how a test reads the
// registry it keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nerio::doubles {

// The environment variable that names the stand-in's registry file.
inline constexpr const char* kRegFileEnv = "NERIO_REG_FILE";
// The Internet settings key, as the engine writes it.
inline constexpr const char* kInternetSettings =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Full path of the built stand-in (its file name is "reg").
std::string regStandInPath();
// The value `name` of `key` in the registry file `file`, as "reg query"
// shows it (REG_DWORD as 0x1); nothing when absent.
std::optional<std::string> regFileValue(const std::string& file, const std::string& key, const std::string& name);
// Sets the text value `name` (REG_SZ) of `key` in the registry file `file`,
// as "reg add … /t REG_SZ" would; false when the file is unreadable.
bool regFileSetText(const std::string& file, const std::string& key, const std::string& name, const std::string& text);
// Sets the REG_DWORD value `name` of `key`.
bool regFileSetNumber(const std::string& file, const std::string& key, const std::string& name, uint32_t number);

}  // namespace nerio::doubles
