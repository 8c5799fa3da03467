#include "engine/service.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "engine/app.h"
#include "engine/journal.h"
#include "engine/launcher.h"
#include "engine/lifetime.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/shell.h"

namespace nerio::engine {

namespace {
constexpr const char* kDisplayName = "Nerio VPN";
constexpr const char* kDescription = "Nerio VPN: защищённое соединение всего компьютера. Перезапускается сама.";
constexpr const char* kSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPLOCRRC;;;IU)"
    "(A;;CCLCSWRPLOCRRC;;;SU)S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)";

void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}
}  // namespace

void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

platform::ToolResult sc(const std::vector<std::string>& args) { return platform::runTool("sc.exe", args); }

bool serviceInstalled() {
  platform::ToolResult r = sc({"query", kServiceName});
  return base::contains(r.output, "SERVICE_NAME") || base::contains(r.output, "STATE");
}

int installService(const Pause& pause) {
  std::string self = platform::selfExePath();
  if (self.empty()) return 1;
  std::string bin = "\"" + self + "\" --service";
  if (serviceInstalled()) {
    sc({"stop", kServiceName});
    pause(std::chrono::seconds(2));
    platform::ToolResult r = sc({"config", kServiceName, "binPath=", bin, "start=", "auto", "DisplayName=", kDisplayName});
    if (r.err) {
      say("config: " + r.output);
      return 1;
    }
  } else {
    platform::ToolResult r = sc({"create", kServiceName, "binPath=", bin, "start=", "auto", "DisplayName=", kDisplayName});
    if (r.err) {
      say("create: " + r.output);
      return 1;
    }
  }
  sc({"description", kServiceName, kDescription});
  sc({"failure", kServiceName, "reset=", "86400", "actions=", "restart/2000/restart/5000/restart/10000"});
  sc({"failureflag", kServiceName, "1"});
  sc({"sdset", kServiceName, kSddl});
  platform::ToolResult st = sc({"start", kServiceName});
  if (st.err && !base::contains(st.output, "1056")) {
    say("start: " + st.output);
    return 1;
  }
  for (int i = 0; i < 30; ++i) {
    if (apiAlive(kServicePort)) {
      say("служба работает");
      return 0;
    }
    pause(std::chrono::milliseconds(500));
  }
  say("служба запущена, но API не отвечает");
  return 2;
}

int uninstallService(const Pause& pause) {
  sc({"stop", kServiceName});
  pause(std::chrono::seconds(2));
  platform::ToolResult r = sc({"delete", kServiceName});
  if (!r.err || base::contains(r.output, "1060")) return 0;
  say(r.output);
  return 1;
}

int startService() {
  platform::ToolResult r = sc({"start", kServiceName});
  if (!r.err || base::contains(r.output, "1056")) return 0;
  say(r.output);
  return 1;
}

base::Error startServiceElevated() {
  if (startService() == 0) return {};
  std::string self = platform::selfExePath();
  if (self.empty() || platform::shellRunAs(self, "--start", 0) <= 32) return base::Error::New("не запустилась");
  return {};
}

void runAsService() {
  std::string dir = serviceDir();
  base::Error err = platform::runServiceDispatcher(kServiceName, [dir](base::Signal& stop) {
    try {
      runEngine(dir, kServicePort, true, &stop);
    } catch (...) {
      // The engine's own crash handler is armed only after its start; a
      // crash before that ends here.
      std::string what = "неизвестное исключение";
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      // A crash before the engine opened its journal still gets written
      // down in the service's folder.
      if (journalDir().empty()) journalInit(dir);
      jlog("ПАНИКА службы: %v", what);
    }
  });
  if (!err) return;
  std::fprintf(stderr, "не служба: %s\n", err.str().c_str());
  runEngine(dir, kServicePort, true, nullptr);
}

}  // namespace nerio::engine
