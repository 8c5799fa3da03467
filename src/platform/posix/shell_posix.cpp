// Shell, elevation and desktop launch on POSIX systems. There is no
// elevation prompt or desktop token here; the calls say so instead of
// pretending.
#include <cstdlib>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace nerio::platform {

static std::string findOnPath(const std::string& name) {
  for (const auto& dir : base::split(env("PATH"), ":")) {
    if (dir.empty()) continue;
    std::string p = joinPath(dir, name);
    if (fileExists(p)) return p;
  }
  return "";
}

base::Error openExternal(const std::string& link) {
  std::string opener = findOnPath("xdg-open");
  if (opener.empty()) return base::Error::make("xdg-open: not found on PATH");
  ProcessSpec procSpec;
  procSpec.exe = opener;
  procSpec.args = {link};
  return startProcess(procSpec).err;
}

int shellRunAs(const std::string&, const std::string&, int) {
  return 0;  // no elevation prompt: the caller goes on unelevated
}

base::Error startAsDesktopUser(const std::string&, const std::string&) {
  return base::Error::make("нет рабочего стола");
}

std::vector<std::string> browserCandidates() {
  std::vector<std::string> out;
  for (const char* name : {"chromium", "google-chrome", "microsoft-edge"}) {
    std::string p = findOnPath(name);
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

}  // namespace nerio::platform
