// The core process.
#include <chrono>

#include "engine/app.h"

namespace nerio::engine {

void App::stopXray() {
  if (!cmd) return;
  // Cleared before the kill: the exit watcher then sees that the process is
  // no longer current and takes the exit for a planned one.
  std::shared_ptr<platform::Process> p = std::move(cmd);
  cmd.reset();
  p->kill();
  for (int i = 0; i < 20 && !p->exited(); ++i) p->waitFor(std::chrono::milliseconds(50));
}

}  // namespace nerio::engine
