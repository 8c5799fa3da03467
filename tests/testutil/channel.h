// A fixture for tests of a live channel: an engine object connected
// through a real core (the Xray core, or the stand-in core with its fault
// modes) to real VLESS servers on loopback addresses of their own, every
// probe, internet and download URL pointed at local page servers, and a
// clock that runs ten times faster than real time, so that minutes of
// watching pass in seconds while the peers answer in real time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "chans/channels.h"
#include "doubles/core/page_server.h"
#include "doubles/xray/xray_server.h"
#include "engine/app.h"
#include "testutil/test_env.h"
#include "testutil/testutil.h"

namespace testutil {

inline constexpr const char* kChannelUuid = "6a1f0b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
// How much faster than real time the fixture's clock runs.
inline constexpr double kClockFactor = 10;

// Whether the ports of the core and of the trial core (+30) are free.
bool corePortsFree();

class ChannelTest : public ::testing::Test {
 public:
  // A node whose server is `host`:`port` (for the stand-in core, which only
  // needs the port to accept).
  static nerio::chans::Node plainNode(const std::string& tag, const std::string& host, int port);
  // GETs `url` through the core's SOCKS5 inbound within `limit`; the body,
  // or "ERROR: …".
  static std::string fetchVia(const std::string& url, int port = nerio::engine::kSocksPort,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));

 protected:
  enum class Core { Xray, Fake };

  void SetUp() override;
  void TearDown() override;

  // Puts `settings` in force. SetUp points the probes at `page`, the
  // internet at `internet` and the download test at 64 KiB of `page`.
  void applySettings();
  // A real VLESS server on the loopback address `host`.
  std::unique_ptr<nerio::doubles::VlessServer> vless(const std::string& host);
  // The node of a server of vless().
  static nerio::chans::Node nodeFor(const std::string& tag, const nerio::doubles::VlessServer& server);
  // An engine object on `clock` with these servers and remote settings,
  // its core installed in the data folder. `fakeEnv` holds the stand-in
  // core's fault modes ("NAME=value" words).
  nerio::engine::App& makeApp(std::vector<nerio::chans::Node> nodes, const std::string& remote = "{}",
                              Core core = Core::Xray, const std::string& fakeEnv = "");
  // Connects; the result says why not.
  ::testing::AssertionResult connect();
  // Disconnects and destroys the engine object.
  void dropApp();

  std::string journal() const;
  // Waits (in real time) until the journal holds `part` at least `times`
  // times.
  bool waitJournal(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(30),
                   int times = 1) const;
  int64_t selected();
  std::string note();
  bool connected();
  // Processes whose command line names this test's data folder: the cores
  // the engine (or its trial) started.
  int coreProcesses() const;

  TempDir dir;
  nerio::base::Settings settings;
  std::unique_ptr<nerio::doubles::PageServer> page, internet;
  nerio::base::ScaledClock clock{kClockFactor};
  // The engine's world: the fixture's clock; adapter mode forbidden; the
  // system proxy a record of its own.
  TestEnv env{&clock};
  std::unique_ptr<nerio::engine::App> app;
};

}  // namespace testutil
