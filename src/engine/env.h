// The engine's outside world: every question it asks of the network, the
// system and time, behind one interface. The engine gets an Env when it is
// made and asks it, never the system directly, for what a test must be
// able to steer: the clock, the ports of its core, the network's
// interfaces, the probes and the core's counters, the system proxy,
// administrator rights and the shell.
//
// realEnv() is the system. A test wraps it (EnvWrapper) and replaces only
// what it steers; the rest stays real. Nothing here is process-wide: two
// engines with two Envs in one process (a test, the trial core of the
// return from reserve) do not see each other's.
//
// Every method may be called from any thread. None that waits on the
// network, a tool or the clock is called with `App::mu` held; the rights
// questions, which read only the process and a file's presence, may be.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "engine/probe.h"
#include "platform/net.h"

namespace nerio::engine {

class Env {
 public:
  virtual ~Env() = default;

  // ---- Time and ports ----
  // The clock of every timer, wait and stamp of the engine.
  virtual base::Clock& clock() = 0;
  // Added to every local port of the core (SOCKS5, HTTP, metrics, the main
  // probe): 0 for the product. The trial core and tests run theirs beside
  // another engine's.
  virtual int portOffset() = 0;

  // ---- The network ----
  // The system's network interfaces (the network fingerprint's source).
  virtual std::vector<platform::Interface> interfaces() = 0;
  // probeVia, bigProbeVia, internetUp, directWorks and coreTraffic of
  // probe.h; bigProbe's limits are on clock().
  virtual bool probe(int socksPort, base::Duration timeout) = 0;
  virtual bool bigProbe(int socksPort, base::Duration timeout) = 0;
  virtual bool internetUp(base::Duration each) = 0;
  virtual bool directWorks(base::Duration timeout) = 0;
  virtual Traffic coreTraffic(int metricsPort, base::Duration timeout) = 0;

  // ---- The per-user system proxy ----
  virtual void setSystemProxy(const std::string& address) = 0;
  virtual void clearSystemProxy() = 0;
  // The current "ProxyServer" value, "" when none.
  virtual std::string currentProxy() = 0;

  // ---- Rights and the adapter ----
  virtual bool isAdmin() = 0;
  // The adapter driver beside a core in `coreDir`.
  virtual bool tunDriverPresent(const std::string& coreDir) = 0;
  // Adapter mode and the elevation prompt are switched off for this
  // computer ("NERIO_NO_TUN" set to a non-empty value).
  virtual bool adapterForbidden() = 0;

  // ---- The shell ----
  // Opens a link with the system's default handler; says why it refused.
  virtual base::Error openExternal(const std::string& link) = 0;
  // Runs `exe` elevated; the shell's result code (> 32 on success).
  virtual int shellRunAs(const std::string& exe, const std::string& params, int showCommand) = 0;
  // Starts `exe` in the interactive user's desktop with that user's token.
  virtual base::Error startAsDesktopUser(const std::string& exe, const std::string& argText) = 0;
};

// The system: the real clock, port offset 0, the platform's calls.
Env& realEnv();

// Passes every call to `target`; a subclass replaces what it steers.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }

  base::Clock& clock() override { return target_.clock(); }
  int portOffset() override { return target_.portOffset(); }
  std::vector<platform::Interface> interfaces() override { return target_.interfaces(); }
  bool probe(int socksPort, base::Duration timeout) override { return target_.probe(socksPort, timeout); }
  bool bigProbe(int socksPort, base::Duration timeout) override { return target_.bigProbe(socksPort, timeout); }
  bool internetUp(base::Duration each) override { return target_.internetUp(each); }
  bool directWorks(base::Duration timeout) override { return target_.directWorks(timeout); }
  Traffic coreTraffic(int metricsPort, base::Duration timeout) override {
    return target_.coreTraffic(metricsPort, timeout);
  }
  void setSystemProxy(const std::string& address) override { target_.setSystemProxy(address); }
  void clearSystemProxy() override { target_.clearSystemProxy(); }
  std::string currentProxy() override { return target_.currentProxy(); }
  bool isAdmin() override { return target_.isAdmin(); }
  bool tunDriverPresent(const std::string& coreDir) override { return target_.tunDriverPresent(coreDir); }
  bool adapterForbidden() override { return target_.adapterForbidden(); }
  base::Error openExternal(const std::string& link) override { return target_.openExternal(link); }
  int shellRunAs(const std::string& exe, const std::string& params, int showCommand) override {
    return target_.shellRunAs(exe, params, showCommand);
  }
  base::Error startAsDesktopUser(const std::string& exe, const std::string& argText) override {
    return target_.startAsDesktopUser(exe, argText);
  }

 private:
  Env& target_;
};

// `target` with its core's ports `by` higher: the trial core's world.
class ShiftedPorts : public EnvWrapper {
 public:
  ShiftedPorts(Env& target, int by) : EnvWrapper(target), by_(by) {}
  int portOffset() override { return target().portOffset() + by_; }

 private:
  const int by_;
};

// The network fingerprint of the interfaces `env` sees.
std::string netFingerprint(Env& env);

// The download test as the watch loop and the observer run it: bigProbe
// for 5 s, and after a pause of 1 s once more for 4 s; when both fail, the
// internet check tells a channel that stalls from an internet that is down
// (no fault of the channel). All times on the env's clock.
Download downloadTest(Env& env, int socksPort);

// Whether adapter mode may be used with the core at `corePath`: not
// forbidden, administrator rights, and the adapter driver beside the core.
bool canTun(Env& env, const std::string& corePath);

}  // namespace nerio::engine
