// The watch loop's decisions as plain functions: counters, times and the
// readings the loop took in; what to do, and the counters and times after
// it, out. No clock is read, no probe run, nothing journalled and no lock
// taken here: the loop gathers the readings, asks, and carries the answer
// out, so that each rule can be tested as a table.
//
// The loop asks in the order a tick goes: a failed probe (onFailedProbe,
// then afterStrikeRestart or afterInternetCheck), or a passed one
// (onAdapterCheck in adapter mode with healthDue beside it, then
// downloadDue and afterDownload). A request asks afterRequestRestart when
// it was a restart; a switch asks barReturn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "acct/remote.h"
#include "base/clock.h"
#include "engine/probe.h"

namespace nerio::engine {

// The loop's memory between ticks of one connection.
struct WatchState {
  int channelFails = 0;  // failed probes in a row
  int adapterFails = 0;  // failed adapter checks in a row
  base::SteadyPoint start{};                    // the loop's start
  base::SteadyPoint lastBig{};                  // the last download check (the start at first)
  std::optional<base::SteadyPoint> lastHealth;  // the last health report; none yet

  bool operator==(const WatchState&) const = default;
};

// Why the loop leaves a server. The loop turns it into the switch's
// reason, its report's event and whether the server goes into its bad
// period.
enum class LeaveCause {
  Asked,               // a "switch" request: its own event, mark and extra keys
  SilentAfterRestart,  // a "restart" request's core came up, its probe failed
  Silent,              // failed probes reached the switch threshold, the internet is up
  Frozen,              // probes pass, downloads stall, the internet is up
};

// What a failed probe of a tick leads to.
enum class StrikeAction {
  Wait,                      // keep the count; the next tick decides
  RestartCore,               // start the core again on the same server and probe once more
  SwitchUnlessInternetDown,  // leave, unless the internet itself is down
};

struct StrikeStep {
  WatchState state;
  StrikeAction action = StrikeAction::Wait;
};

// A tick's probe failed: one more strike. The core is restarted at the
// strike "restartCoreOnStrike" names, but only when that comes before the
// switch ("strikesToSwitch"); at the switch threshold the count starts
// again, whether or not the internet lets the switch happen.
StrikeStep onFailedProbe(WatchState s, const acct::Remote& remote);

// After the strike's restart: `revived` when the core started and the
// probe that followed passed. A revived channel starts its count anew; a
// silent one keeps it (the restart comes before the switch threshold).
WatchState afterStrikeRestart(WatchState s, bool revived);

// At the switch threshold: no server would do while the internet itself
// is down.
std::optional<LeaveCause> afterInternetCheck(bool internetUp);

// What the adapter check of a tick leads to.
enum class AdapterAction {
  Passed,       // both paths work: go on with the download check
  Failed,       // journal the failure; nothing more this tick
  RestartCore,  // the second failure in a row: start the core again
  ToProxyMode,  // the fourth: move the connection to the system proxy
};

struct AdapterStep {
  WatchState state;
  AdapterAction action = AdapterAction::Passed;
  int failure = 0;  // the failure's number in a row, for the journal; 0 when passed
};

// The adapter's own paths on a tick whose probe passed: names through its
// DNS server (`dns`) and plain IP traffic (`ip`). A failure ends the tick
// with the channel count at 0 (the probe passed); after the move to the
// system proxy the adapter count starts again.
AdapterStep onAdapterCheck(WatchState s, bool dns, bool ip);

// Whether a tick in adapter mode sends the health report: early in a
// connection (less than 6 minutes in), at most once a minute.
bool healthDue(const WatchState& s, base::SteadyPoint now);

struct DownloadStep {
  WatchState state;
  bool run = false;  // run the download test now
};

// Whether a tick whose probe (and adapter check) passed runs the download
// test: every `every` at the earliest, counted from the loop's start and
// then from the last test; zero or less switches it off. The channel count
// is 0 either way: the probe passed.
DownloadStep downloadDue(WatchState s, base::Duration every, base::SteadyPoint now);

// The download test's verdict: a channel whose small probes pass but that
// stalls on downloads is frozen; an internet that is down is no fault of
// the channel.
std::optional<LeaveCause> afterDownload(Download verdict);

// A "restart" request's probe after the core's restart.
std::optional<LeaveCause> afterRequestRestart(bool probePassed);

// Whether leaving `tag` bars it from returns from reserve on this network:
// it is the server returned to last (`returnedTo`, at `returnedAt`), and
// it failed again less than "reserveReturnBadSec" after the return.
bool barReturn(const std::string& tag, const std::string& returnedTo, base::SteadyPoint returnedAt,
               base::SteadyPoint now, const acct::Remote& remote);

}  // namespace nerio::engine
