// The core's configuration document "config.json": where a core runs, and
// what its document is written from. Writing it needs no engine object:
// the engine, its trial cores and the self-test each say what they want.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acct/remote.h"
#include "base/error.h"
#include "chans/channels.h"

namespace nerio::engine {

// The core's local ports on 127.0.0.1, each shifted by the place's offset.
inline constexpr int kSocksPort = 10808;
inline constexpr int kHttpPort = 10809;  // the system proxy's target
inline constexpr int kMetricsPort = 10813;
inline constexpr int kMainProbePort = 10817;  // probes of the connected server alone

// Which tuning a document gives the core.
enum class Tuning {
  Service,    // the service's settings, less what the core would refuse
  Defaults,   // the built-in defaults, as if the settings object were empty
  Unchecked,  // the service's settings as they are; tests show with it what the core refuses
};

// Where a core runs: its executable (its data files beside it), the folder
// of its document and logs, and the offset of its local ports (0 for the
// engine's own core; a trial core's lie above, beside the live channel's).
struct CorePlace {
  std::string dir;
  std::string exe;
  int portOff = 0;

  int socksPort() const { return kSocksPort + portOff; }
  int httpPort() const { return kHttpPort + portOff; }
  int metricsPort() const { return kMetricsPort + portOff; }
  int mainProbePort() const { return kMainProbePort + portOff; }
};

// What one document is written from.
struct CoreDocument {
  chans::Node node;                    // the server that carries the traffic
  std::optional<chans::Node> partner;  // the failover group's second server
  // Every server of the list: in whole-computer mode none of them is
  // reached through the adapter.
  std::vector<chans::Node> nodes;
  acct::Remote remote;  // the built-in defaults for Tuning::Defaults
  Tuning tuning = Tuning::Service;
  bool tun = false;    // whole-computer mode: the adapter's inbound
  std::string uplink;  // whole-computer mode: the interface the core's own connections leave through
  // The access key: a core that refuses the document may name it, and its
  // words go to the journal, the page and a report.
  std::string key;
};

// Both "geoip.dat" and "geosite.dat" lie beside the core `exe`.
bool haveGeoFiles(const std::string& exe);

// Writes "config.json" of `place` for `doc`. Unless the tuning is
// Unchecked, what the core would refuse is left out (checkTuning), each
// value with a journal line. Returns the file write's error.
base::Error writeCoreDocument(const CorePlace& place, const CoreDocument& doc);

}  // namespace nerio::engine
