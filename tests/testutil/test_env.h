// An engine world for tests: the system's, with what the test steers put
// in its place. Every steer may change while an engine runs (a test moves
// the computer to another network mid-connection); one left unset asks the
// system. Two things are never the system's: adapter mode starts forbidden
// (a test that runs as root must not route the machine through an adapter
// unless it asks for one), and the system proxy is a record kept here (no
// test points the machine's own proxy anywhere, and none needs a "reg" on
// PATH to see what the engine asked of it).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/env.h"
#include "platform/net.h"

namespace testutil {

class TestEnv : public nerio::engine::EnvWrapper {
 public:
  // On `clock` (the real one when null), the core's ports `portOffset`
  // above the product's.
  explicit TestEnv(nerio::base::Clock* clock = nullptr, int portOffset = 0);

  // ---- Steers ----
  // The interfaces the engine sees; null: the system's.
  void setInterfaces(std::function<std::vector<nerio::platform::Interface>()> source);
  // One network: a single interface "eth0" that is up, with `a.b.c.10/24`.
  void setNetwork(int a, int b, int c);
  // Administrator rights; null: the system's answer.
  void setAdmin(std::function<bool()> admin);
  // The adapter driver beside the core; null: the system's answer.
  void setTunDriver(std::function<bool(const std::string& coreDir)> present);
  // Whether adapter mode is switched off for this computer; nothing: the
  // system's answer ("NERIO_NO_TUN").
  void setAdapterForbidden(std::optional<bool> forbidden);
  // The elevation prompt and the desktop user's launch; null: the system's.
  void setRunAs(std::function<int(const std::string& exe, const std::string& params, int show)> runAs);
  void setAsDesktopUser(std::function<nerio::base::Error(const std::string& exe, const std::string& args)> launch);

  // The system proxy as the engine left it.
  struct SystemProxy {
    std::string server;           // "ProxyServer"; "" while never set
    std::optional<bool> enabled;  // "ProxyEnable"; nothing while never written
  };
  SystemProxy systemProxy();
  // A proxy found set before the engine starts (the user's own, or one left
  // by a run that ended without disconnecting).
  void presetSystemProxy(SystemProxy proxy);

  // ---- The engine's questions ----
  nerio::base::Clock& clock() override { return clock_; }
  int portOffset() override { return portOffset_; }
  std::vector<nerio::platform::Interface> interfaces() override;
  void setSystemProxy(const std::string& address) override;
  void clearSystemProxy() override;
  std::string currentProxy() override;
  bool isAdmin() override;
  bool tunDriverPresent(const std::string& coreDir) override;
  bool adapterForbidden() override;
  int shellRunAs(const std::string& exe, const std::string& params, int showCommand) override;
  nerio::base::Error startAsDesktopUser(const std::string& exe, const std::string& argText) override;

 private:
  nerio::base::Clock& clock_;
  const int portOffset_;
  std::mutex mu_;
  std::function<std::vector<nerio::platform::Interface>()> interfaces_;
  std::function<bool()> admin_;
  std::function<bool(const std::string&)> tunDriver_;
  std::optional<bool> adapterForbidden_ = true;
  SystemProxy proxy_;
  std::function<int(const std::string&, const std::string&, int)> runAs_;
  std::function<nerio::base::Error(const std::string&, const std::string&)> asDesktopUser_;
};

}  // namespace testutil
