// There is no Windows service manager on POSIX systems; the dispatcher
// says so, and the caller runs the engine in the foreground.
#include "platform/service.h"

namespace nerio::platform {

base::Error runServiceDispatcher(const std::string&, std::function<void(base::Signal&)>) {
  return base::Error::make("на этой системе нет диспетчера служб Windows");
}

}  // namespace nerio::platform
