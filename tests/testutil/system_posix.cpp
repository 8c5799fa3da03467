#include <sys/stat.h>

#include "testutil/testutil.h"

namespace testutil {

int modeBits(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return -2;
  return static_cast<int>(st.st_mode & 0777);
}

void setModeBits(const std::string& path, int bits) { chmod(path.c_str(), static_cast<mode_t>(bits)); }

char pathListSep() { return ':'; }

bool shellScriptTools() { return true; }

bool underWine() { return false; }

}  // namespace testutil
