// The Windows service: registration through "sc.exe" and the service's
// own run.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace nerio::engine {

inline constexpr const char* kServiceName = "NerioVPN";

// Runs "sc.exe" with the arguments; its output and an error when it did
// not run or ended with a non-zero code.
platform::ToolResult sc(const std::vector<std::string>& args);

// What the service manager says of the service. Read from sc.exe's exit
// code, its error numbers and the state's number, never from its labels:
// a Russian Windows prints "ИМЯ_СЛУЖБЫ" and "СОСТОЯНИЕ" where an English
// one prints "SERVICE_NAME" and "STATE".
enum class ServiceState {
  Missing,  // error 1060: no such service
  Stopped,
  Busy,     // starting, stopping, pausing or continuing
  Running,  // running or paused
  Unknown,  // sc.exe did not run, or refused to say (no right, say)
};
ServiceState queryService();
// Whether the service manager answered for the service.
bool serviceInstalled();
// How the command-line roles wait: 0.5 s between polls of the service's
// state and of its API. Tests pass a recording pause.
using Pause = std::function<void(std::chrono::milliseconds)>;
void sleepFor(std::chrono::milliseconds d);
// "--install": create or update, configure and start; 0, 1 or 2. A
// running service is stopped and waited for before it is updated and
// started again; a service whose deletion is still pending (an upgrade's
// "--uninstall" a moment ago) is waited for before it is created anew.
int installService(const Pause& pause = sleepFor);
// "--uninstall": 0 when deleted or not installed, else 1. Returns once the
// service manager has let go of the service, or after 30 s of waiting.
int uninstallService(const Pause& pause = sleepFor);
// "--start": 0 when started or already running, else 1.
int startService();
// Starts the service, asking for elevation when the plain start fails.
base::Error startServiceElevated();
// "--service": runs the engine under the service manager (or, started from
// a console, in the foreground).
void runAsService();

}  // namespace nerio::engine
