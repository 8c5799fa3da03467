// Shell, elevation, desktop launch and the service manager on POSIX
// systems. There is no elevation prompt, desktop token or Windows service
// manager here; the calls say so instead of pretending.
#include <cstdlib>

#include "base/strings.h"
#include "platform/platform.h"

namespace nerio::platform {

static std::string findOnPath(const std::string& name) {
  for (const auto& dir : base::split(env("PATH"), ":")) {
    if (dir.empty()) continue;
    std::string p = joinPath(dir, name);
    if (fileExists(p)) return p;
  }
  return "";
}

void openExternal(const std::string& link) {
  std::string opener = findOnPath("xdg-open");
  if (opener.empty()) return;
  ProcessSpec procSpec;
  procSpec.exe = opener;
  procSpec.args = {link};
  auto r = startProcess(procSpec);
  (void)r;
}

int shellRunAs(const std::string&, const std::string&, int) {
  return 0;  // no elevation prompt: the caller goes on unelevated
}

base::Error startAsDesktopUser(const std::string&, const std::string&) {
  return base::Error::New("нет рабочего стола");
}

std::vector<std::string> browserCandidates() {
  std::vector<std::string> out;
  for (const char* name : {"chromium", "google-chrome", "microsoft-edge"}) {
    std::string p = findOnPath(name);
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

base::Error runServiceDispatcher(const std::string&, std::function<void(base::Signal&)>) {
  return base::Error::New("на этой системе нет диспетчера служб Windows");
}

void notifyProxyChanged() {}

}  // namespace nerio::platform
