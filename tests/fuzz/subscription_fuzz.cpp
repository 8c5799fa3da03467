// ParseSubscription and the expiry header on arbitrary bytes: they never
// crash, and every node they give is usable (host, user id and tag
// present, not a withdrawn server).
#include <cstdint>
#include <string_view>

#include "acct/subscription.h"
#include "chans/channels.h"
#include "check.h"

using nerio::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& n : nerio::acct::ParseSubscription(in)) {
    check(!n.Host.empty() && !n.UUID.empty() && !n.Tag.empty() && !nerio::chans::isRetired(n.Host));
    check(!(n.Security == "reality" && n.PBK.empty()));
  }
  (void)nerio::acct::userinfoExpire(in);
  return 0;
}
