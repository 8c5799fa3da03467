// The stand-in core as nothing but a plain SOCKS5 proxy (straight to the
// destination), for tests of what goes through a core's SOCKS inbound.
#pragma once

#include <memory>

#include "platform/process.h"
#include "testutil/testutil.h"

namespace testutil {

class SocksProxy {
 public:
  // Listens on 127.0.0.1:`port`, or on a free port when `port` is 0.
  explicit SocksProxy(int port = 0);
  ~SocksProxy();
  SocksProxy(const SocksProxy&) = delete;
  SocksProxy& operator=(const SocksProxy&) = delete;

  TempDir dir;
  int port;
  std::shared_ptr<nerio::platform::Process> proc;
  bool ready = false;  // the port accepted within 5 s
};

}  // namespace testutil
