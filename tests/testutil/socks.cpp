/*
 * Runs the fake core as a child process with one SOCKS inbound on loopback and a direct outbound.
 * The constructor writes the configuration, starts the process and blocks until the port accepts
 * or the wait ends; the destructor kills the process before the folder member is removed.
 */
#include "testutil/socks.h"

#include "base/json.h"
#include "doubles/core/fakecore.h"
#include "doubles/core/loopback.h"

using namespace nerio;
using namespace std::chrono_literals;

namespace testutil {

SocksProxy::SocksProxy(int p) : port(p ? p : doubles::freePort()) {
  base::Json doc = {
      {"inbounds", base::Json::array({{{"listen", "127.0.0.1"}, {"port", port}, {"protocol", "socks"}}})},
      {"log", {{"error", dir.file("core.log")}}},
      {"outbounds", base::Json::array({{{"tag", "direct"}, {"protocol", "freedom"}}})},
      {"routing", {{"rules", base::Json::array()}}}};
  writeAll(dir.file("config.json"), base::dumpJson(doc));
  platform::ProcessSpec procSpec{doubles::fakecorePath(), {"run", "-c", dir.file("config.json")}, dir.path(),
                                 dir.file("core.out"), {}};
  proc = platform::startProcess(procSpec).val;
  // A null `proc` skips the wait and leaves `ready` false.
  ready = proc && doubles::waitForPort("127.0.0.1", port, 5000ms);
}

SocksProxy::~SocksProxy() {
  if (!proc) return;
  proc->kill();
  proc->waitFor(5s);
}

}  // namespace testutil
