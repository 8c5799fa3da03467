// The Windows service control dispatcher. Until the service itself is
// built, the dispatcher is not entered and the caller runs the engine in
// the foreground, as it does when the service manager did not start it.
#include "platform/service.h"

namespace nerio::platform {

base::Error runServiceDispatcher(const std::string&, std::function<void(base::Signal&)>) {
  return base::Error::New("служба Windows в этой сборке не поддерживается");
}

}  // namespace nerio::platform
