/*
 * Answers the engine's questions about network, system and time by forwarding each to a platform
 * or engine function, keeping no state of its own. One shared instance serves every caller of
 * realEnv. The free functions below take an Env instead of reaching for that instance, so a
 * wrapper that replaces one answer changes their results too.
 */
#include "engine/env.h"

#include "base/clock.h"
#include "engine/fingerprint.h"
#include "engine/sysproxy.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/rights.h"
#include "platform/shell.h"

namespace nerio::engine {

namespace {

class SystemEnv final : public Env {
 public:
  base::Clock& clock() override { return base::realClock(); }
  int portOffset() override { return 0; }
  std::vector<platform::Interface> interfaces() override { return platform::interfaces(); }
  bool probe(int socksPort, base::Duration timeout) override { return probeVia(socksPort, timeout); }
  bool bigProbe(int socksPort, base::Duration timeout) override { return bigProbeVia(socksPort, timeout, clock()); }
  // The engine:: prefix is needed here and in the calls below that share a method's name:
  // unqualified, the name would find this override and recurse without end.
  bool internetUp(base::Duration each) override { return engine::internetUp(each); }
  bool directWorks(base::Duration timeout) override { return engine::directWorks(timeout); }
  Traffic coreTraffic(int metricsPort, base::Duration timeout) override {
    return engine::coreTraffic(metricsPort, timeout);
  }
  void setSystemProxy(const std::string& address) override { engine::setSystemProxy(address); }
  void clearSystemProxy() override { engine::clearSystemProxy(); }
  std::string currentProxy() override { return engine::currentProxy(); }
  bool isAdmin() override { return platform::isAdmin(); }
  bool tunDriverPresent(const std::string& coreDir) override { return platform::tunDriverPresent(coreDir); }
  bool adapterForbidden() override { return !platform::env("NERIO_NO_TUN").empty(); }
  base::Error openExternal(const std::string& link) override { return platform::openExternal(link); }
  int shellRunAs(const std::string& exe, const std::string& params, int showCommand) override {
    return platform::shellRunAs(exe, params, showCommand);
  }
  base::Error startAsDesktopUser(const std::string& exe, const std::string& argText) override {
    return platform::startAsDesktopUser(exe, argText);
  }
};

}  // namespace

// The first call constructs the object, and the language makes that safe when several threads
// arrive at once.
Env& realEnv() {
  static SystemEnv* env = new SystemEnv;  // never destroyed: detached tasks may still ask it at exit
  return *env;
}

std::string netFingerprint(Env& env) { return fingerprintOf(env.interfaces()); }

Download downloadTest(Env& env, int socksPort) {
  using std::chrono::seconds;
  base::Clock& clock = env.clock();
  if (env.bigProbe(socksPort, seconds(5))) return Download::Passes;
  clock.sleep(seconds(1));
  // Reached only after a failed first try, so one passing download out of two is enough. With both
  // limits used up, the verdict comes after 5 + 1 + 4 = 10 s plus the internet check.
  if (env.bigProbe(socksPort, seconds(4))) return Download::Passes;
  return env.internetUp(clock.realSpan(kInternetEach)) ? Download::Stalls : Download::InternetDown;
}

bool canTun(Env& env, const std::string& corePath) {
  // The switch outranks the rest: when it is set, neither rights nor driver are asked about.
  if (env.adapterForbidden()) return false;
  if (!env.isAdmin()) return false;
  return env.tunDriverPresent(platform::dirName(corePath));
}

}  // namespace nerio::engine
