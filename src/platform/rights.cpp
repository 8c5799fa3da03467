// The rights questions that tests may stand in for; the system's answers
// live in the windows/ and posix/ sides.
#include "platform/rights.h"

#include <mutex>

namespace nerio::platform {

namespace {
std::mutex gMu;
RightsStandIn gStandIn;

RightsStandIn current() {
  std::lock_guard<std::mutex> l(gMu);
  return gStandIn;
}
}  // namespace

void setRightsStandIn(RightsStandIn standIn) {
  std::lock_guard<std::mutex> l(gMu);
  gStandIn = std::move(standIn);
}

bool isAdmin() {
  RightsStandIn s = current();
  return s.isAdmin ? s.isAdmin() : native::isAdmin();
}

bool tunDriverPresent(const std::string& coreDir) {
  RightsStandIn s = current();
  return s.tunDriverPresent ? s.tunDriverPresent(coreDir) : native::tunDriverPresent(coreDir);
}

}  // namespace nerio::platform
