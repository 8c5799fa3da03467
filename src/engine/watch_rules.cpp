/*
 * Decides what the watch loop does after each probe, adapter check or download test, without doing
 * any of it. The step functions take the state by value and return a changed copy with an action;
 * the caller must store that copy before the next decision. Failed probes count towards a core
 * restart, then a switch, while a passed one leads to the adapter and download checks.
 */
#include "engine/watch_rules.h"

namespace nerio::engine {

namespace {
using std::chrono::seconds;

constexpr auto kHealthEvery = seconds(60);
constexpr auto kHealthWindow = seconds(360);
// The adapter count at which the core restarts (the second failure in a
// row) and at which the connection moves to the system proxy (the fourth).
constexpr int kAdapterRestartAfter = 1;
constexpr int kAdapterProxyAfter = 3;
}  // namespace

StrikeStep onFailedProbe(WatchState s, const acct::Remote& remote) {
  ++s.channelFails;
  // With a restart at 2 and a switch at 3, failure 2 restarts and failure 3 switches; with both at
  // 3 the restart is skipped.
  if (s.channelFails == remote.restartCoreOnStrike && remote.restartCoreOnStrike < remote.strikesToSwitch)
    return {s, StrikeAction::RestartCore};
  if (s.channelFails < remote.strikesToSwitch) return {s, StrikeAction::Wait};
  s.channelFails = 0;
  return {s, StrikeAction::SwitchUnlessInternetDown};
}

WatchState afterStrikeRestart(WatchState s, bool revived) {
  // Otherwise the count stays, so the next failure moves past the restart strike.
  if (revived) s.channelFails = 0;
  return s;
}

std::optional<LeaveCause> afterInternetCheck(bool internetUp) {
  if (!internetUp) return std::nullopt;
  return LeaveCause::Silent;
}

AdapterStep onAdapterCheck(WatchState s, bool dns, bool ip) {
  if (dns && ip) {
    s.adapterFails = 0;
    return {s, AdapterAction::Passed, 0};
  }
  const int failure = s.adapterFails + 1;
  AdapterAction action = AdapterAction::Failed;
  int next = failure;
  // Tests the count before this failure, so 1 means the second in a row.
  if (s.adapterFails == kAdapterRestartAfter) {
    action = AdapterAction::RestartCore;
  } else if (s.adapterFails == kAdapterProxyAfter) {
    action = AdapterAction::ToProxyMode;
    next = 0;
  }
  s.adapterFails = next;
  // The channel probe passed before this check, and a failed adapter skips downloadDue, which also
  // clears the strikes.
  s.channelFails = 0;
  return {s, action, failure};
}

bool healthDue(const WatchState& s, base::SteadyPoint now) {
  return (!s.lastHealth || now - *s.lastHealth >= kHealthEvery) && now - s.start < kHealthWindow;
}

DownloadStep downloadDue(WatchState s, base::Duration every, base::SteadyPoint now) {
  s.channelFails = 0;
  // A zero or negative interval turns the download test off.
  if (every <= base::Duration::zero() || now - s.lastBig < every) return {s, false};
  s.lastBig = now;
  return {s, true};
}

std::optional<LeaveCause> afterDownload(Download verdict) {
  if (verdict != Download::Stalls) return std::nullopt;
  return LeaveCause::Frozen;
}

std::optional<LeaveCause> afterRequestRestart(bool probePassed) {
  if (probePassed) return std::nullopt;
  return LeaveCause::SilentAfterRestart;
}

bool barReturn(const std::string& tag, const std::string& returnedTo, base::SteadyPoint returnedAt,
               base::SteadyPoint now, const acct::Remote& remote) {
  // Without the first test, an empty tag would match an empty returnedTo.
  return !tag.empty() && returnedTo == tag && now - returnedAt < seconds(remote.reserveReturnBadSec);
}

}  // namespace nerio::engine
