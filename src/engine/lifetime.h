// The engine's life from start to end, the same in the user's process and
// in the service.
#pragma once

#include <string>

#include "base/error.h"
#include "base/signal.h"
#include "engine/env.h"

namespace nerio::engine {

// Runs the engine on the data folder `dir` with the API on 127.0.0.1:port
// (0: a port the system chooses). A user-mode engine (no `stop`) ends on
// "/api/quit" or a "quit" file; a service engine ends when `stop` closes.
// Returns when the engine ends; also when the port could not be bound.
// It asks `env` for the outside world (its clock first of all).
void runEngine(const std::string& dir, int port, bool asService, base::Signal* stop, Env& env = realEnv());

// An error met while reading the NERIO_SETTINGS file at start; journalled
// once the journal is open.
void setStartupSettingsError(const base::Error& e);

}  // namespace nerio::engine
