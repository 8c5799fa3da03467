// The program's roles, chosen by the first argument.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "acct/client.h"
#include "base/settings.h"
#include "engine/app.h"
#include "engine/launcher.h"
#include "engine/lifetime.h"
#include "engine/selftest.h"
#include "engine/service.h"
#include "platform/env.h"

using namespace nerio;

namespace {
// Ends the process at once once the engine has returned: its background
// tasks are still running and must not see the program's globals torn
// down under them.
[[noreturn]] void endProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}
}  // namespace

int main(int argc, char** argv) {
  platform::initProcess();
  acct::setUserAgent(std::string("NerioVPN-Windows/") + engine::kVersion);
  engine::setStartupSettingsError(base::loadSettingsOverride());
  std::vector<std::string> args = platform::programArgs(argc, argv);
  std::string role = args.empty() ? "" : args[0];

  // Only the roles that print take the console they were started from;
  // the engine never ends with a console.
  if (role == "--start" || role == "--install" || role == "--uninstall" || role == "--selftest")
    platform::useConsoleForOutput();
  else
    platform::outliveConsole();
  if (role == "--start") return engine::startService();
  if (role == "--install") return engine::installService();
  if (role == "--uninstall") return engine::uninstallService();
  if (role == "--service") {
    engine::runAsService();
    endProcess(0);
  }
  if (role == "--engine") {
    engine::runEngine(engine::userDir(), 0, false, nullptr);
    endProcess(0);
  }
  if (role == "--selftest") {
    if (args.size() < 2) return 2;
    return engine::selftest(args[1], engine::corePath(engine::userDir()));
  }
  engine::launcher(args);
  endProcess(0);
}
