/*
 * Answers the system-dependent test questions for POSIX from file status, fixed facts and /proc.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "testutil/testutil.h"

namespace testutil {

int modeBits(const std::string& path) {
  struct stat st{};
  // -2 cannot be mistaken for real bits, which run from 0 to 0777.
  if (stat(path.c_str(), &st) != 0) return -2;
  return static_cast<int>(st.st_mode & 0777);
}

void setModeBits(const std::string& path, int bits) { chmod(path.c_str(), static_cast<mode_t>(bits)); }

char pathListSep() { return ':'; }

bool shellScriptTools() { return true; }

bool underWine() { return false; }

int ownThreadCount() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  // Reached too when /proc cannot be opened.
  return -1;
}

}  // namespace testutil
