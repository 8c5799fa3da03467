/*
 * Keeps a registry as one JSON object in a file and looks things up in it without regard to letter
 * case. A caller first makes the key canonical, then loads the file, finds the stored spelling of
 * key and name, and uses those spellings to index the JSON. Changes are made on the loaded object
 * and reach the disk only through a save. No state is held between calls.
 */
#include "doubles/reg/reg_store.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace nerio::doubles::regstore {

namespace {
// Folds ASCII letters only; other bytes, such as those of UTF-8 names, compare exactly.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
}  // namespace

std::optional<std::string> canonicalKey(const std::string& key) {
  static const std::vector<std::pair<std::string, std::string>> roots = {
      {"HKCU", "HKEY_CURRENT_USER"},   {"HKLM", "HKEY_LOCAL_MACHINE"}, {"HKCR", "HKEY_CLASSES_ROOT"},
      {"HKU", "HKEY_USERS"},           {"HKCC", "HKEY_CURRENT_CONFIG"},
  };
  std::string k = key;
  while (!k.empty() && k.back() == '\\') k.pop_back();
  size_t cut = k.find('\\');
  // With no backslash, cut is npos and the whole key is the root. The root must match in full:
  // "hkcu\Foo" gives "HKEY_CURRENT_USER\Foo", while "HKCUX\Foo" gives nothing.
  std::string root = upper(k.substr(0, cut));
  std::string rest = cut == std::string::npos ? "" : k.substr(cut);
  for (const auto& [shortName, full] : roots)
    if (root == shortName || root == full) return full + rest;
  return std::nullopt;
}

bool load(const std::string& path, Json& out, std::string& why) {
  std::ifstream f(path, std::ios::binary);
  out = Json::object();
  if (!f) return true;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  if (text.empty()) return true;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
  // turns into a reason.
  out = Json::parse(text, nullptr, false);
  if (out.is_discarded() || !out.is_object()) {
    why = "the registry file " + path + " is not a JSON object";
    return false;
  }
  return true;
}

bool save(const std::string& path, const Json& reg) {
  // The temporary name lies in the same folder, so the rename stays within one file system. The
  // inner block closes the stream before the rename.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << reg.dump(2) << "\n";
    if (!f) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Entries that are not objects are passed over, so callers can index the result as a table of
// values.
std::optional<std::string> findKey(const Json& reg, const std::string& key) {
  for (auto it = reg.begin(); it != reg.end(); ++it)
    if (upper(it.key()) == upper(key) && it->is_object()) return it.key();
  return std::nullopt;
}

std::optional<std::string> findName(const Json& values, const std::string& name) {
  for (auto it = values.begin(); it != values.end(); ++it)
    if (upper(it.key()) == upper(name) && it->is_object()) return it.key();
  return std::nullopt;
}

std::string display(const Json& value) {
  // A value without "data" gives null here and ends up as empty text.
  const Json& data = value.contains("data") ? value["data"] : Json();
  std::string type = value.value("type", "REG_SZ");
  char buf[32];
  if (type == "REG_DWORD" && data.is_number_unsigned()) {
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(data.get<uint64_t>()));
    return buf;
  }
  if (type == "REG_QWORD" && data.is_number_unsigned()) {
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(data.get<uint64_t>()));
    return buf;
  }
  return data.is_string() ? data.get<std::string>() : std::string();
}

std::optional<std::string> readValue(const std::string& path, const std::string& key, const std::string& name) {
  Json reg;
  std::string why;
  auto canon = canonicalKey(key);
  if (!canon || !load(path, reg, why)) return std::nullopt;
  // Both lookups must succeed before indexing, because operator[] on a non-const object would
  // insert what is missing.
  auto k = findKey(reg, *canon);
  if (!k) return std::nullopt;
  auto n = findName(reg[*k], name);
  if (!n) return std::nullopt;
  return display(reg[*k][*n]);
}

}  // namespace nerio::doubles::regstore
