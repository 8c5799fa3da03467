// One account sync pass against the service double on loopback (HTTPS,
// names through a real dnsmasq), every answer immediate: median of 21
// passes after one warm-up. A pass is the session check, the subscription,
// the signed channel list, the recompose and the save.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "doubles/service/service_env.h"
#include "engine/app.h"
#include "engine/journal.h"
#include "testutil/test_env.h"
#include "testutil/testutil.h"

using namespace nerio;
using Clock = std::chrono::steady_clock;

int main() {
  doubles::ServiceEnv env;
  if (!env.ok()) {
    std::fprintf(stderr, "service double: %s\n", env.error().c_str());
    return 1;
  }
  const std::string key = "00000000-0000-4000-8000-000000000000";
  std::string sub;
  for (int i = 0; i < 40; ++i)
    sub += "vless://" + key + "@198.18.1." + std::to_string(i) + ":443?type=ws&security=tls#S-" + std::to_string(i) +
           "\n";
  env.svc.on("", "/sub", doubles::Answer(200, sub).header("Subscription-Userinfo", "upload=0; expire=1900000000"));
  std::string list = R"({"version":4,"templates":[)";
  // The comma goes in front of each entry but the first (i = 0 gives an empty string), so the
  // array stays valid JSON without a trailing comma.
  for (int i = 0; i < 20; ++i)
    list += std::string(i ? "," : "") + R"("vless://__KEY__@198.18.0.)" + std::to_string(i) + R"(:443?type=xhttp#T-)" +
            std::to_string(i) + "\"";
  list += R"(],"settings":{"watchdogTickSec":30}})";
  env.svc.on("", "/channels.json", doubles::Answer(200, env.svc.sign(list)));
  env.svc.on("", "/app/channels.json", doubles::Answer(200, env.svc.sign(list)));
  env.svc.on("", "/auth/session", doubles::Answer(200, R"({"key":")" + key + R"("})"));

  testutil::TempDir dir;
  engine::journalInit(dir.path());
  base::FakeClock clock;
  {
    // The inner block ends the engine's life before the journal is closed; the clock and the
    // folder, declared outside, outlive both the engine and its environment.
    testutil::TestEnv env(&clock);
    engine::App app(dir.path(), dir.file("xray"), false, env);
    {
      // The lock covers just this block, so sync() below is called without app.mu held by this
      // thread.
      base::MutexLock l(app.mu);
      app.stateLocked().Key = key;
      app.stateLocked().Token = "session-token";
      app.stateLocked().InstallID = "win-0011223344556677";
    }
    app.sync();  // warm-up: connections, TLS session, first save
    std::vector<double> passes;
    for (int i = 0; i < 21; ++i) {
      auto t0 = Clock::now();
      app.sync();
      passes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // Sorting serves all three figures: with 21 passes the median is index 21 / 2 = 10, with ten
    // passes on either side, and the ends are the minimum and maximum.
    std::sort(passes.begin(), passes.end());
    size_t nodes = 0;
    {
      base::MutexLock l(app.mu);
      nodes = app.stateLocked().Nodes.size();
    }
    std::printf("sync pass (%zu servers): median %.2f ms, min %.2f ms, max %.2f ms (goal <= 30 ms)\n", nodes,
                passes[passes.size() / 2], passes.front(), passes.back());
  }
  engine::journalClose();
  return 0;
}
