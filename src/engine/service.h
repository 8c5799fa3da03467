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
bool serviceInstalled();
// How the command-line roles wait: 2 s for a stopped service to let go,
// 0.5 s between polls of the service's API. Tests pass a recording pause.
using Pause = std::function<void(std::chrono::milliseconds)>;
void sleepFor(std::chrono::milliseconds d);
// "--install": create or update, configure and start; 0, 1 or 2.
int installService(const Pause& pause = sleepFor);
// "--uninstall": 0 when deleted or not installed, else 1.
int uninstallService(const Pause& pause = sleepFor);
// "--start": 0 when started or already running, else 1.
int startService();
// Starts the service, asking for elevation when the plain start fails.
base::Error startServiceElevated();
// "--service": runs the engine under the service manager (or, started from
// a console, in the foreground).
void runAsService();

}  // namespace nerio::engine
