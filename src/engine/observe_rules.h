// The traffic observer's decisions as plain functions: its memory, the
// readings of a tick (the core's counters, the network's fingerprint, the
// clock) in; what to ask the watch loop for, and the memory after it, out.
// No clock is read, no counter fetched, nothing journalled and no lock
// taken here: the observer gathers the readings, asks, and carries the
// answer out, so that each rule can be tested as a table.
//
// An active tick asks in this order: onActiveTick (the network), then,
// with the counters read, onTraffic, waitCheckDue and afterWaitTest,
// minuteDue with recordDue, onMinute and endMinute, onReserveCheck,
// nameCheckDue and afterNameCheck, and endTick. An inactive tick asks
// onInactive.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "acct/remote.h"
#include "base/clock.h"
#include "engine/probe.h"
#include "engine/state.h"

namespace nerio::engine {

// One reading of the core's counters.
struct Sample {
  base::SteadyPoint at;
  int64_t up = 0;
  int64_t down = 0;

  bool operator==(const Sample&) const = default;
};

// The observer's memory over one connection.
struct ObserverState {
  base::SteadyPoint start{};                    // the observer's start
  std::string accepted;                         // the network last accepted
  std::string seen;                             // the other network that changeSeen first saw
  std::optional<base::SteadyPoint> changeSeen;  // when a different network was first seen
  std::optional<int64_t> prevDown;              // the previous tick's received counter
  base::SteadyPoint prevAt{};                   // when it was read
  std::deque<Sample> samples;                   // the readings of the last 10 s, oldest first
  int64_t best = 0;                             // the best rate of the minute, bytes per second
  int64_t total = 0;                            // bytes received since the start; never reset
  int64_t ticks = 0;                            // active ticks so far
  std::optional<base::SteadyPoint> lastWaitCheck, lastWaitSuccess;
  base::SteadyPoint lastThrottle{}, lastReserve{}, lastName{};
  int nameFails = 0;  // failed name checks in a row on a live channel

  bool operator==(const ObserverState&) const = default;
};

// The memory at the observer's start on the network `fingerprint`.
ObserverState observerStart(base::SteadyPoint now, std::string fingerprint);

// A tick while an action runs (or the connection has moved on): the
// counters say nothing about the channel, so the readings are forgotten;
// the timers go on, and the tick does not count.
ObserverState onInactive(ObserverState s);

// What the network reading of a tick leads to.
enum class NetworkAction {
  Same,             // no new network believed: go on with the tick
  Accepted,         // a new network is believed; journal it and go on
  AcceptedRestart,  // a new network is believed; journal it, ask for the core's restart, end the tick
};

struct NetworkStep {
  ObserverState state;
  NetworkAction action = NetworkAction::Same;
  std::string from;  // the network accepted before, for the journal
};

// An active tick with the network's fingerprint `fp`: the tick counts. A
// different network is believed when a tick at least 1 s after the first
// that saw it still sees the same one, so that a flap back and forth is
// never taken for a change, nor are flaps elsewhere that ticks in a row
// happen to catch. The core restarts for it when the tuning allows and
// the computer is on some network at all (`fp` not empty); the rate and
// the window start anew then.
NetworkStep onActiveTick(ObserverState s, const std::string& fp, base::SteadyPoint now, const acct::Remote& remote);

// The counters of a tick (found): the rate since the previous reading
// raises the minute's best, and the reading joins the 10 s window.
// Counters going backwards mean the core restarted: that tick's rate is
// not counted and the window starts anew. The rate divides by the time
// the reading really covers, which is more than a tick's 2 s after a slow
// or skipped tick.
ObserverState onTraffic(ObserverState s, const Traffic& t, base::SteadyPoint now);

struct WaitCheck {
  ObserverState state;
  bool run = false;  // run the download test now
  int64_t sent = 0;  // bytes sent in the window
  int64_t got = 0;   // bytes received in the window
};

// Someone sent requests and little came back: whether a download still
// gets through tells a dead channel from a quiet one. Due when the window
// covers at least 8 s, the observer is more than 20 s old, the last test
// is more than "waitEverySec" ago, and at least "waitUpKB" went out with
// less coming back. `now` is read after the counters.
WaitCheck waitCheckDue(ObserverState s, const Traffic& t, base::SteadyPoint now, const acct::Remote& remote);

// The waiting check's download test, its verdict known at `now`: a pass is
// remembered (the throttle check needs a recent one); a stall asks to
// leave the server, marked bad, and ends the tick; an internet that is
// down is no fault of the channel.
struct WaitVerdict {
  ObserverState state;
  bool leave = false;
};
WaitVerdict afterWaitTest(ObserverState s, Download verdict, base::SteadyPoint now);

// Every 30th active tick is the minute's.
bool minuteDue(const ObserverState& s);

// Whether the minute's best rate is worth remembering for the server
// `tag`: a rate was seen, at least 2 MiB arrived since the start, and a
// server is selected.
bool recordDue(const ObserverState& s, const std::string& tag);

struct Throttle {
  int64_t nowKBs = 0;    // the minute's best, KB/s
  int64_t usualKBs = 0;  // what the server usually delivers here, KB/s
};

struct MinuteStep {
  ObserverState state;
  std::optional<Observed> store;    // the entry to store for this network and server
  std::optional<Throttle> throttle;  // ask to leave the server, marked bad
};

// The minute's record, when recordDue: `prev` is the entry stored for this
// network and server (zero when none). It is replaced when it is 72 hours
// old or older, or below the best rate. The channel is throttled when it
// delivers far below its usual rate ("slowSwitchRatio" times) and below
// "slowSwitchMaxKBs", while a download passed in the last
// "slowSwitchWaitSec" (the channel is alive, only slow), at most once in
// "slowSwitchEverySec".
MinuteStep onMinute(ObserverState s, const Observed& prev, int64_t nowUnix, base::SteadyPoint now,
                    const acct::Remote& remote);

// The minute's end: its best rate starts again from 0.
ObserverState endMinute(ObserverState s);

struct Ask {
  ObserverState state;
  bool ask = false;
};

// On a reserve server (`reserve`), a return to a main server is looked for
// every "reserveReturnEverySec", counted from the start.
Ask onReserveCheck(ObserverState s, bool reserve, base::SteadyPoint now, const acct::Remote& remote);

// Whether the name check runs now: in adapter mode (`tun`), once a minute
// from the start. `ask` is true when it runs.
Ask nameCheckDue(ObserverState s, bool tun, base::SteadyPoint now, const acct::Remote& remote);

// The name check's readings: the channel's probe and then, when it
// passed, whether the system failed to resolve the check's name. Two
// failures in a row while the channel lives ask for the core's restart
// (`ask`); a failed probe says nothing about names.
Ask afterNameCheck(ObserverState s, bool probePassed, bool nameFailed);

// The tick's end: its reading is the previous one for the next tick.
ObserverState endTick(ObserverState s, const Traffic& t, base::SteadyPoint now);

}  // namespace nerio::engine
