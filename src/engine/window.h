// The application window: the engine's page in a browser's app mode, with
// a profile of its own.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/env.h"
#include "platform/process.h"

namespace nerio::engine {

// The last window was started through the desktop user's token.
extern std::atomic<bool> windowViaDesktop;
// Never use the desktop user's token again in this process.
extern std::atomic<bool> desktopLaunchOff;

// Profile folder N of the window browser.
std::string windowProfile(int n);
// The browser arguments for a page and a profile folder.
std::vector<std::string> windowArgs(const std::string& url, const std::string& profile);
// Starts the window on `url` with profile N; returns without waiting. An
// engine with administrator rights starts it through `env` in the desktop
// user's session.
void openWindowN(Env& env, const std::string& url, int n);
// Opens a link with the system's default handler (through `env`).
void openExternal(Env& env, const std::string& link);
// The browser process when it was started directly (none otherwise).
std::shared_ptr<platform::Process> windowProcess();
// Ends the directly started browser process, if any.
void terminateWindowProcess();

}  // namespace nerio::engine
