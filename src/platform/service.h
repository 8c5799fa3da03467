// The Windows service control dispatcher.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/signal.h"

namespace nerio::platform {

// Runs the service control dispatcher for `name`: reports start pending,
// runs `engine` in a background task with the stop signal (closed once on a
// stop or shutdown control), reports running at once, and stopped when
// `engine` returns. Returns when the service has stopped, or an error at
// once when this process was not started by a service manager.
base::Error runServiceDispatcher(const std::string& name, std::function<void(base::Signal& stop)> engine);

}  // namespace nerio::platform
