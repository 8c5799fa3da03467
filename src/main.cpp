// The program's roles, chosen by the first argument.
#include <cstdio>
#include <string>
#include <vector>

#include "base/settings.h"
#include "engine/launcher.h"
#include "engine/lifetime.h"
#include "engine/selftest.h"
#include "engine/service.h"

using namespace nerio;

int main(int argc, char** argv) {
  engine::setStartupSettingsError(base::loadSettingsOverride());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string role = args.empty() ? "" : args[0];

  if (role == "--start") return engine::startService();
  if (role == "--install") return engine::installService();
  if (role == "--uninstall") return engine::uninstallService();
  if (role == "--service") {
    engine::runAsService();
    return 0;
  }
  if (role == "--engine") {
    engine::runEngine(engine::userDir(), 0, false, nullptr);
    return 0;
  }
  if (role == "--selftest") {
    if (args.size() < 2) return 2;
    return engine::selftest(args[1], engine::corePath(engine::userDir()));
  }
  engine::launcher(args);
  return 0;
}
