#include "doubles/reg/reg_double.h"

#include "doubles/reg/reg_store.h"

namespace nerio::doubles {

std::string regStandInPath() { return NERIO_REG_EXE; }

std::optional<std::string> regFileValue(const std::string& file, const std::string& key, const std::string& name) {
  return regstore::readValue(file, key, name);
}

}  // namespace nerio::doubles
