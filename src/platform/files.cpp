// Path pieces that are the same everywhere.
#include "platform/files.h"

namespace nerio::platform {

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  char last = a.back();
  // A '/' counts on every platform: "C:/a/" and "b" give "C:/a/b".
  if (last == '/' || last == pathSep()) return a + b;
  return a + pathSep() + b;
}

std::string dirName(const std::string& path) {
  size_t pos = path.find_last_of(pathSep() == '/' ? "/" : "/\\");
  if (pos == std::string::npos) return "";
  // Keeps the root: "/x" gives "/", since "" would mean no folder part.
  if (pos == 0) return path.substr(0, 1);
  return path.substr(0, pos);
}

}  // namespace nerio::platform
