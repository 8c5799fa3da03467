/*
 * Turns one tick's readings into decisions over a single ObserverState. Functions that change the
 * memory work on their own copy and return it, so the caller must carry each returned state into
 * the next call or timers and counts are lost. Traffic readings feed both the 10 s window behind
 * the waiting check and the minute's best rate behind the record and the throttle check. endTick
 * has to follow onTraffic, which measures against the reading that endTick stored a tick earlier.
 */
#include "engine/observe_rules.h"

#include <algorithm>

namespace nerio::engine {

namespace {
using std::chrono::seconds;

constexpr auto kChangeSettle = seconds(1);
constexpr auto kWindow = seconds(10);
constexpr auto kWindowMin = seconds(8);
constexpr auto kWaitNotBefore = seconds(20);
constexpr auto kNameEvery = seconds(60);
constexpr int kTicksPerMinute = 30;
constexpr int kNameFailsToRestart = 2;
constexpr int64_t kMinuteBytes = 2 * 1024 * 1024;

// Without prevDown the next onTraffic counts no rate and adds nothing to the total, so bytes that
// moved during the gap are left out. prevAt may stay stale, as it is read only when prevDown is
// set.
ObserverState forgetReadings(ObserverState s) {
  s.prevDown.reset();
  s.samples.clear();
  return s;
}
}  // namespace

ObserverState observerStart(base::SteadyPoint now, std::string fingerprint) {
  ObserverState s;
  s.start = now;
  s.accepted = std::move(fingerprint);
  // Stamped with the start so that none of these three is due at once; lastWaitCheck stays empty,
  // and the first waiting check is held back by the observer's age and the window instead.
  s.lastThrottle = s.lastReserve = s.lastName = now;
  return s;
}

ObserverState onInactive(ObserverState s) { return forgetReadings(std::move(s)); }

NetworkStep onActiveTick(ObserverState s, const std::string& fp, base::SteadyPoint now, const acct::Remote& remote) {
  ++s.ticks;
  if (fp == s.accepted) {
    s.changeSeen.reset();
    return {std::move(s), NetworkAction::Same, {}};
  }
  // A third network restarts the wait. With A accepted, B seen at 0 s and C at 2 s, the stamp
  // moves to 2 s, and C is accepted at 4 s.
  if (!s.changeSeen || fp != s.seen) {
    s.changeSeen = now;
    s.seen = fp;
    return {std::move(s), NetworkAction::Same, {}};
  }
  if (now - *s.changeSeen < kChangeSettle) return {std::move(s), NetworkAction::Same, {}};
  std::string from = std::move(s.accepted);
  s.changeSeen.reset();
  s.accepted = fp;
  // An empty fingerprint is accepted too, without a restart; the network's return is then a change
  // of its own, which can restart the core.
  if (!remote.restartCoreOnNetworkChange || fp.empty()) return {std::move(s), NetworkAction::Accepted, std::move(from)};
  s = forgetReadings(std::move(s));
  s.best = 0;
  return {std::move(s), NetworkAction::AcceptedRestart, std::move(from)};
}

ObserverState onTraffic(ObserverState s, const Traffic& t, base::SteadyPoint now) {
  if (s.prevDown && t.down >= *s.prevDown) {
    const int64_t d = t.down - *s.prevDown;
    s.total += d;
    const auto span = std::max<base::Duration>(now - s.prevAt, std::chrono::milliseconds(1));
    // 3,000,000 bytes over 2 s give 1,500,000 bytes per second. The product is taken in double
    // because d * 1e9 would overflow int64_t above about 9.2 GB.
    const auto perSec = static_cast<int64_t>(static_cast<double>(d) * 1e9 / static_cast<double>(span.count()));
    s.best = std::max(s.best, perSec);
  }
  if (!s.samples.empty() && (t.up < s.samples.back().up || t.down < s.samples.back().down)) s.samples.clear();
  // Added before the trimming, so the loop stops at this reading of age zero at the latest and
  // never calls front() on an empty deque.
  s.samples.push_back({now, t.up, t.down});
  while (now - s.samples.front().at > kWindow) s.samples.pop_front();
  return s;
}

WaitCheck waitCheckDue(ObserverState s, const Traffic& t, base::SteadyPoint now, const acct::Remote& remote) {
  if (!remote.waitProbe || s.samples.empty()) return {std::move(s)};
  const Sample oldest = s.samples.front();
  if (now - oldest.at < kWindowMin || now - s.start <= kWaitNotBefore) return {std::move(s)};
  if (s.lastWaitCheck && now - *s.lastWaitCheck <= seconds(remote.waitEverySec)) return {std::move(s)};
  const int64_t sent = t.up - oldest.up;
  const int64_t got = t.down - oldest.down;
  if (sent < remote.waitUpKB * 1024 || got >= sent) return {std::move(s)};
  // Stamped when the test is asked for, not when it passes, so a failed test also holds off the
  // next one.
  s.lastWaitCheck = now;
  return {std::move(s), true, sent, got};
}

WaitVerdict afterWaitTest(ObserverState s, Download verdict, base::SteadyPoint now) {
  switch (verdict) {
    case Download::Passes:
      s.lastWaitSuccess = now;
      return {std::move(s), false};
    case Download::Stalls:
      return {std::move(s), true};
    case Download::InternetDown:
      return {std::move(s), false};
  }
  return {std::move(s), false};
}

bool minuteDue(const ObserverState& s) { return s.ticks % kTicksPerMinute == 0; }

bool recordDue(const ObserverState& s, const std::string& tag) {
  return s.best > 0 && s.total >= kMinuteBytes && !tag.empty();
}

MinuteStep onMinute(ObserverState s, const Observed& prev, int64_t nowUnix, base::SteadyPoint now,
                    const acct::Remote& remote) {
  MinuteStep step;
  // A missing entry has At 0 and so counts as old. A fresh entry only ever rises, while an old one
  // gives way even to a lower rate. The throttle check below still compares with `prev`, not with
  // the new entry.
  if (nowUnix - prev.At >= kObservedFreshSec || prev.Bps < s.best) step.store = Observed{s.best, nowUnix};
  // With a ratio of 4 and a limit of 500 KB/s, a best of 102400 against a usual 1048576 is slow:
  // 409600 < 1048576 and 102400 < 512000.
  const bool slow = s.best * remote.slowSwitchRatio < prev.Bps && s.best < remote.slowSwitchMaxKBs * 1024;
  const bool alive = s.lastWaitSuccess && now - *s.lastWaitSuccess <= seconds(remote.slowSwitchWaitSec);
  if (remote.slowSwitch && prev.Bps > 0 && now - s.lastThrottle >= seconds(remote.slowSwitchEverySec) && slow &&
      alive) {
    step.throttle = Throttle{s.best / 1024, prev.Bps / 1024};
    s.lastThrottle = now;
  }
  step.state = std::move(s);
  return step;
}

// The total is kept, so once 2 MiB have arrived that condition of recordDue stays met.
ObserverState endMinute(ObserverState s) {
  s.best = 0;
  return s;
}

Ask onReserveCheck(ObserverState s, bool reserve, base::SteadyPoint now, const acct::Remote& remote) {
  // The stamp moves only when the answer is yes, so a switch to a reserve server long after the
  // last check makes one due at once.
  if (!remote.reserveReturn || !reserve || now - s.lastReserve < seconds(remote.reserveReturnEverySec))
    return {std::move(s), false};
  s.lastReserve = now;
  return {std::move(s), true};
}

Ask nameCheckDue(ObserverState s, bool tun, base::SteadyPoint now, const acct::Remote& remote) {
  if (!remote.nameWatch || !tun || now - s.lastName < kNameEvery) return {std::move(s), false};
  s.lastName = now;
  return {std::move(s), true};
}

Ask afterNameCheck(ObserverState s, bool probePassed, bool nameFailed) {
  if (!probePassed) return {std::move(s), false};
  // The count rises only on a failure: the first makes it 1 and returns, the second makes it 2,
  // asks and resets it. A resolved name also resets it, while a failed probe leaves it alone.
  if (nameFailed && ++s.nameFails < kNameFailsToRestart) return {std::move(s), false};
  const bool ask = nameFailed;
  s.nameFails = 0;
  return {std::move(s), ask};
}

ObserverState endTick(ObserverState s, const Traffic& t, base::SteadyPoint now) {
  s.prevDown = t.down;
  s.prevAt = now;
  return s;
}

}  // namespace nerio::engine
