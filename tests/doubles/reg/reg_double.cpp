/*
 * Gives tests direct access to the registry file without running the tool: a read goes straight to
 * regstore, and both setters build a typed value and pass it to one load, change and save helper.
 */
#include "doubles/reg/reg_double.h"

#include "doubles/reg/reg_store.h"

namespace nerio::doubles {

std::string regStandInPath() { return NERIO_REG_EXE; }

std::optional<std::string> regFileValue(const std::string& file, const std::string& key, const std::string& name) {
  return regstore::readValue(file, key, name);
}

namespace {

bool put(const std::string& file, const std::string& key, const std::string& name, regstore::Json value) {
  regstore::Json reg;
  std::string why;
  auto canon = regstore::canonicalKey(key);
  if (!canon || !regstore::load(file, reg, why)) return false;
  // An existing key or value keeps its stored spelling; a missing one is created under the
  // caller's spelling. Without the lookup, names differing only in case would become two entries.
  std::string k = regstore::findKey(reg, *canon).value_or(*canon);
  std::string n = reg.contains(k) ? regstore::findName(reg[k], name).value_or(name) : name;
  reg[k][n] = std::move(value);
  return regstore::save(file, reg);
}

}  // namespace

bool regFileSetText(const std::string& file, const std::string& key, const std::string& name, const std::string& text) {
  return put(file, key, name, {{"type", "REG_SZ"}, {"data", text}});
}

bool regFileSetNumber(const std::string& file, const std::string& key, const std::string& name, uint32_t number) {
  return put(file, key, name, {{"type", "REG_DWORD"}, {"data", number}});
}

}  // namespace nerio::doubles
