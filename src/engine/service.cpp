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

// How long the roles wait for the service manager: 60 polls, 0.5 s apart.
constexpr int kStatePolls = 60;
constexpr auto kStatePause = std::chrono::milliseconds(500);

// Windows error numbers sc.exe ends with and prints ("FAILED 1060:",
// "ошибка: 1060:").
constexpr int kErrAlreadyRunning = 1056;
constexpr int kErrNoSuchService = 1060;
constexpr int kErrMarkedForDelete = 1072;
constexpr int kErrServiceExists = 1073;

bool scSays(const platform::ToolResult& r, int code) {
  return r.exitCode == code || base::contains(r.output, " " + std::to_string(code) + ":");
}

// The state's number on the line that holds it (": 4  RUNNING"); the other
// numbers sc.exe prints there are two digits or more, or 0.
int stateNumber(const std::string& output) {
  for (const std::string& line : base::split(output, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string rest = base::trim(line.substr(colon + 1));
    if (rest.size() >= 2 && rest[0] >= '1' && rest[0] <= '7' && (rest[1] == ' ' || rest[1] == '\t')) return rest[0] - '0';
  }
  return 0;
}

// Polls the service's state until `done` holds, at most kStatePolls times.
template <class Done>
ServiceState waitState(const Pause& pause, Done done) {
  ServiceState s = queryService();
  for (int i = 1; i < kStatePolls && !done(s); ++i) {
    pause(kStatePause);
    s = queryService();
  }
  return s;
}

ServiceState waitStopped(const Pause& pause) {
  return waitState(pause, [](ServiceState s) {
    return s == ServiceState::Stopped || s == ServiceState::Missing || s == ServiceState::Unknown;
  });
}

void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}
}  // namespace

void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

platform::ToolResult sc(const std::vector<std::string>& args) { return platform::runTool("sc.exe", args); }

ServiceState queryService() {
  platform::ToolResult r = sc({"query", kServiceName});
  if (r.exitCode != 0) return scSays(r, kErrNoSuchService) ? ServiceState::Missing : ServiceState::Unknown;
  switch (stateNumber(r.output)) {
    case 1:
      return ServiceState::Stopped;
    case 4:
    case 7:
      return ServiceState::Running;
    case 2:
    case 3:
    case 5:
    case 6:
      return ServiceState::Busy;
  }
  // Answered for the service, with no state we can read.
  return ServiceState::Running;
}

bool serviceInstalled() {
  ServiceState s = queryService();
  return s != ServiceState::Missing && s != ServiceState::Unknown;
}

int installService(const Pause& pause) {
  std::string self = platform::selfExePath();
  if (self.empty()) return 1;
  std::string bin = "\"" + self + "\" --service";
  const std::vector<std::string> create = {"create", kServiceName, "binPath=", bin, "start=", "auto", "DisplayName=",
                                           kDisplayName};
  bool update = serviceInstalled();
  if (!update) {
    platform::ToolResult r = sc(create);
    if (r.err && scSays(r, kErrMarkedForDelete)) {
      // The old service goes once its last handle closes (its process
      // still exiting, or the services console open).
      waitState(pause, [](ServiceState s) { return s == ServiceState::Missing; });
      r = sc(create);
    }
    if (r.err && scSays(r, kErrServiceExists)) {
      update = true;
    } else if (r.err) {
      say("create: " + r.output);
      return 1;
    }
  }
  if (update) {
    // Started again before it has stopped, the service would refuse the
    // start, and the refusal ("already running") would pass for success.
    sc({"stop", kServiceName});
    waitStopped(pause);
    platform::ToolResult r = sc({"config", kServiceName, "binPath=", bin, "start=", "auto", "DisplayName=", kDisplayName});
    if (r.err) {
      say("config: " + r.output);
      return 1;
    }
  }
  sc({"description", kServiceName, kDescription});
  sc({"failure", kServiceName, "reset=", "86400", "actions=", "restart/2000/restart/5000/restart/10000"});
  sc({"failureflag", kServiceName, "1"});
  sc({"sdset", kServiceName, kSddl});
  platform::ToolResult st = sc({"start", kServiceName});
  if (st.err && !scSays(st, kErrAlreadyRunning)) {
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
  if (waitStopped(pause) == ServiceState::Missing) return 0;
  platform::ToolResult r = sc({"delete", kServiceName});
  if (r.err && scSays(r, kErrNoSuchService)) return 0;
  if (r.err) {
    say(r.output);
    return 1;
  }
  // Deleted, but gone only once every handle is closed; an install right
  // after (an upgrade) could not create it meanwhile.
  waitState(pause, [](ServiceState s) { return s == ServiceState::Missing || s == ServiceState::Unknown; });
  return 0;
}

int startService() {
  platform::ToolResult r = sc({"start", kServiceName});
  if (!r.err || scSays(r, kErrAlreadyRunning)) return 0;
  say(r.output);
  return 1;
}

base::Error startServiceElevated() {
  if (startService() == 0) return {};
  std::string self = platform::selfExePath();
  if (self.empty() || platform::shellRunAs(self, "--start", 0) <= 32) return base::Error::make("не запустилась");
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
