// Process roles' shared pieces: data folders, the core path, and the
// launcher that finds or becomes the engine.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/env.h"

namespace nerio::engine {

// "Nerio" under the user's local data folder.
std::string userDir();
// "Nerio" under ProgramData; the user data folder when that is unset.
std::string serviceDir();
// The core beside the program when one is there, else in `dir`.
std::string corePath(const std::string& dir);

// An engine API answers on the loopback port (GET "/api/state" within 2 s
// gives a JSON object with a non-empty "version").
bool apiAlive(int port);
// The port of this user's running in-process engine, else 0.
int runningPort(const std::string& dir);
// Hands the access key stored in `dir` to the service engine, then moves
// the user's "state.json" aside.
void migrateKey(const std::string& dir);
// Opens the window on the engine at `port`, re-opens it once, then falls
// back to a browser tab.
void showWindow(Env& env, int port);
// Whether the engine reports the page drawn at or after `since`, waiting
// at most `limit` of `clock`'s steady time.
bool windowSeen(int port, base::TimePoint since, std::chrono::milliseconds limit,
                base::Clock& clock = base::realClock());
// Posts a window event text to the engine; the result is ignored.
void uiEvent(int port, const std::string& text);

// Asks `env`'s shell for an elevated copy of the program when TUN mode is
// possible; true when one was started (the caller must then end).
bool relaunchElevated(Env& env, const std::string& dir, const std::string& corePath, bool tunOff,
                      const std::vector<std::string>& args);

// The launcher: hands the window to a running engine, or becomes it.
// `args` are the program's arguments after its name.
void launcher(const std::vector<std::string>& args, Env& env = realEnv());

}  // namespace nerio::engine
