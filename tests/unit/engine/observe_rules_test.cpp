// The traffic observer's decisions, case by case: when a new network is
// believed, what a tick's rate divides by, when someone waits in vain,
// what a minute remembers and when it calls a channel throttled, and the
// timers of the reserve and name checks.
#include "engine/observe_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace nerio;
using namespace std::chrono_literals;
using engine::Download;
using engine::NetworkAction;
using engine::ObserverState;
using engine::Traffic;

namespace {

// Well above the clock's zero, so that moments before the start, such as at(-39s), are still
// ordinary positive times.
const base::SteadyPoint kT0 = base::SteadyPoint{} + 1000h;
// Wall time in Unix seconds, used just for the age of a remembered rate; the observer's own timers
// run on the steady clock above.
constexpr int64_t kNowUnix = 1'700'000'000;

base::SteadyPoint at(base::Duration d) { return kT0 + d; }

Traffic traffic(int64_t up, int64_t down) { return Traffic{up, down, true}; }

// Turns an action into text so that a failed comparison prints words instead of numbers. The "?"
// covers a value outside the enumerators.
const char* name(NetworkAction a) {
  switch (a) {
    case NetworkAction::Same: return "same";
    case NetworkAction::Accepted: return "accepted";
    case NetworkAction::AcceptedRestart: return "restart";
  }
  return "?";
}

// Ticks with the fingerprints they read, from an observer started on "A".
TEST(ObserveRulesTest, ANewNetworkIsBelievedWhenTheNextTickStillSeesIt) {
  struct Tick {
    base::Duration at;
    const char* fp;
    NetworkAction want;
  };
  struct Case {
    const char* name;
    bool restartOn = true;
    std::vector<Tick> ticks;
    const char* accepted;  // at the end
  };
  // A new fingerprint has to be seen again at least 1 s after its first sighting. That moment is
  // kept, not renewed by a look in between: B at 2000 ms is refused at 2999 ms and accepted at 3
  // s. Seeing the accepted network again drops the candidate, so in the flap B at 6 s begins a new
  // wait. Losing the network is accepted without a restart even when restarts are on.
  const Case cases[] = {
      {"a change, seen twice", true,
       {{2s, "B", NetworkAction::Same}, {4s, "B", NetworkAction::AcceptedRestart}, {6s, "B", NetworkAction::Same}},
       "B"},
      {"a flap back and forth", true,
       {{2s, "B", NetworkAction::Same}, {4s, "A", NetworkAction::Same}, {6s, "B", NetworkAction::Same}},
       "A"},
      // What the first tick saw is stale once another network shows: each
      // new one starts its own wait.
      {"flaps elsewhere", true,
       {{2s, "B", NetworkAction::Same},
        {4s, "C", NetworkAction::Same},
        {6s, "D", NetworkAction::Same},
        {8s, "D", NetworkAction::AcceptedRestart}},
       "D"},
      {"a second look too soon", true,
       {{2000ms, "B", NetworkAction::Same}, {2999ms, "B", NetworkAction::Same}, {3s, "B", NetworkAction::AcceptedRestart}},
       "B"},
      {"the restart turned off", false,
       {{2s, "B", NetworkAction::Same}, {4s, "B", NetworkAction::Accepted}},
       "B"},
      {"no network at all", true,
       {{2s, "", NetworkAction::Same}, {4s, "", NetworkAction::Accepted}},
       ""},
  };
  for (const auto& c : cases) {
    acct::Remote remote;
    remote.restartCoreOnNetworkChange = c.restartOn;
    ObserverState s = engine::observerStart(kT0, "A");
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      const Tick& t = c.ticks[i];
      // Seeded anew before each tick, so that the checks below can tell a state that was cleared
      // from one that was left alone.
      s.prevDown = 5;
      s.samples = {{at(t.at), 1, 5}};
      s.best = 77;
      engine::NetworkStep step = engine::onActiveTick(s, t.fp, at(t.at), remote);
      SCOPED_TRACE(::testing::Message() << c.name << ", tick " << i + 1);
      EXPECT_STREQ(name(step.action), name(t.want));
      EXPECT_EQ(step.state.ticks, static_cast<int64_t>(i) + 1);
      if (step.action != NetworkAction::Same) {
        // The network left behind is "A" throughout, because no case accepts more than one change.
        EXPECT_EQ(step.from, "A");
      }
      // A restart starts the rate and the window anew.
      const bool restart = step.action == NetworkAction::AcceptedRestart;
      EXPECT_EQ(step.state.prevDown.has_value(), !restart);
      EXPECT_EQ(step.state.samples.empty(), restart);
      EXPECT_EQ(step.state.best, restart ? 0 : 77);
      // The candidate network and its first sighting live in the state, so it must be carried from
      // tick to tick.
      s = step.state;
    }
    EXPECT_EQ(s.accepted, c.accepted) << c.name;
  }
}

// The rate divides the bytes by the time the reading really covers: a
// tick's 2 s, or more after a slow or skipped tick.
TEST(ObserveRulesTest, TheRateSpansTheTimeSinceThePreviousReading) {
  struct Case {
    const char* name;
    std::optional<int64_t> prevDown;
    base::Duration span;
    int64_t down;
    int64_t best, total;
  };
  // The rate is the byte difference over the elapsed time, and it replaces best when higher:
  // 5'000'000 bytes in 5 s give 1'000'000 a second. The total grows by the difference itself.
  // Without a previous reading, or with a counter lower than before, there is no difference to use
  // and both stay. A span of zero is taken as 1 ms, which avoids dividing by zero: 1000 bytes then
  // count as 1'000'000 a second.
  const Case cases[] = {
      {"a tick of 2 s", 0, 2s, 2'000'000, 1'000'000, 2'000'000},
      {"after a slow tick, 5 s", 0, 5s, 5'000'000, 1'000'000, 5'000'000},
      {"a reading 1 s after the last", 0, 1s, 1'000'000, 1'000'000, 1'000'000},
      {"no previous reading", std::nullopt, 2s, 2'000'000, 300, 0},
      {"the counters went back: the core restarted", 4'000'000, 2s, 1'000'000, 300, 0},
      {"nothing moved", 7, 2s, 7, 300, 0},
      {"no time passed: a millisecond at least", 0, 0s, 1000, 1'000'000, 1000},
  };
  for (const auto& c : cases) {
    ObserverState s = engine::observerStart(kT0, "A");
    s.prevDown = c.prevDown;
    s.prevAt = at(10s);
    s.best = 300;  // an earlier tick's
    ObserverState got = engine::onTraffic(s, traffic(0, c.down), at(10s) + c.span);
    EXPECT_EQ(got.best, c.best) << c.name;
    EXPECT_EQ(got.total, c.total) << c.name;
  }
}

TEST(ObserveRulesTest, TheWindowHoldsTenSecondsAndRestartsWithTheCore) {
  struct Case {
    const char* name;
    Traffic t;
    base::Duration now;
    std::vector<base::Duration> want;  // the samples' times
  };
  // Samples at 0, 2, 4 s with counters (10, 10), (20, 20), (30, 30).
  const Case cases[] = {
      {"all within 10 s", traffic(40, 40), 10s, {0s, 2s, 4s, 10s}},
      {"the oldest more than 10 s old", traffic(40, 40), 10001ms, {2s, 4s, 10001ms}},
      {"up went back", traffic(5, 40), 6s, {6s}},
      {"down went back", traffic(40, 5), 6s, {6s}},
  };
  for (const auto& c : cases) {
    ObserverState s = engine::observerStart(kT0, "A");
    s.samples = {{at(0s), 10, 10}, {at(2s), 20, 20}, {at(4s), 30, 30}};
    ObserverState got = engine::onTraffic(s, c.t, at(c.now));
    std::vector<base::Duration> times;
    for (const auto& sample : got.samples) times.push_back(sample.at - kT0);
    EXPECT_EQ(times, c.want) << c.name;
  }
}

// The window's oldest sample at 14 s (nothing sent or received then), the
// tick at 22 s: 8 s of window, 22 s since the start.
TEST(ObserveRulesTest, WaitingInVainIsCheckedWithADownload) {
  struct Case {
    const char* name;
    int64_t sent, got;
    base::Duration oldest = 14s, now = 22s;
    // An offset from the start, not an age: with now at 22 s, -38 s means a check 60 s ago.
    std::optional<base::Duration> lastCheck;
    bool waitProbe = true;
    bool run;
  };
  // The limits differ in whether they include their own value. 3072 bytes sent and a window of 8 s
  // are enough, but 7999 ms is not. Exactly 20 s since the start is too early, and a check exactly
  // 60 s ago still blocks the next, while 61 s lets it run.
  const Case cases[] = {
      {"4 KB out, 1 KB back", 4096, 1024, 14s, 22s, std::nullopt, true, true},
      {"exactly the 3 KB", 3072, 0, 14s, 22s, std::nullopt, true, true},
      {"2 KB out: too little to tell", 2048, 0, 14s, 22s, std::nullopt, true, false},
      {"as much back as out", 4096, 4096, 14s, 22s, std::nullopt, true, false},
      {"a window under 8 s", 4096, 0, 14001ms, 22s, std::nullopt, true, false},
      {"exactly 20 s in", 4096, 0, 12s, 20s, std::nullopt, true, false},
      {"a check 60 s ago", 4096, 0, 14s, 22s, -38s, true, false},
      {"a check 61 s ago", 4096, 0, 14s, 22s, -39s, true, true},
      {"turned off", 4096, 0, 14s, 22s, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    acct::Remote remote;
    remote.waitProbe = c.waitProbe;
    ObserverState s = engine::observerStart(kT0, "A");
    // The counters start at 100 rather than 0, so the result is right only if the amounts are
    // taken as differences from the oldest sample.
    s.samples = {{at(c.oldest), 100, 100}};
    if (c.lastCheck) s.lastWaitCheck = at(*c.lastCheck);
    engine::WaitCheck check = engine::waitCheckDue(s, traffic(100 + c.sent, 100 + c.got), at(c.now), remote);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check.run, c.run);
    if (check.run) {
      EXPECT_EQ(check.sent, c.sent);
      EXPECT_EQ(check.got, c.got);
      // A due check stamps its time at once, which spaces out the next one. A refused check must
      // leave the stamp alone, or asking on every tick would keep putting the check off.
      EXPECT_EQ(check.state.lastWaitCheck, at(c.now));
    } else {
      EXPECT_EQ(check.state.lastWaitCheck, s.lastWaitCheck);
    }
  }
}

TEST(ObserveRulesTest, TheWaitingChecksVerdict) {
  struct Case {
    Download verdict;
    bool leave;
    bool success;
  };
  // A stall means leaving the server. A pass is remembered with its time, which onMinute later
  // needs before it calls a channel throttled. With the internet down the server is not to blame,
  // so it is neither left nor credited with a success.
  const Case cases[] = {
      {Download::Passes, false, true}, {Download::Stalls, true, false}, {Download::InternetDown, false, false}};
  for (const auto& c : cases) {
    engine::WaitVerdict v = engine::afterWaitTest(engine::observerStart(kT0, "A"), c.verdict, at(30s));
    EXPECT_EQ(v.leave, c.leave) << static_cast<int>(c.verdict);
    EXPECT_EQ(v.state.lastWaitSuccess, c.success ? std::optional(at(30s)) : std::nullopt) << static_cast<int>(c.verdict);
  }
}

TEST(ObserveRulesTest, AMinuteIsRecordedOnlyWithEnoughTraffic) {
  struct Case {
    int64_t ticks, best, total;
    const char* tag;
    bool minute, record;
  };
  // With 2 s ticks a minute is 30 of them, and minuteDue holds at multiples: 30 and 60, not 29.
  // recordDue doesn't look at the tick count, as the row with 29 shows, so a caller needs both
  // answers. A total of exactly 2 MiB is enough.
  const Case cases[] = {
      {30, 1, 2 << 20, "Nerio-A", true, true},
      {60, 1, 2 << 20, "Nerio-A", true, true},
      {29, 1, 2 << 20, "Nerio-A", false, true},
      {30, 1, (2 << 20) - 1, "Nerio-A", true, false},  // under 2 MiB since the start
      {30, 0, 2 << 20, "Nerio-A", true, false},        // nothing this minute
      {30, 1, 2 << 20, "", true, false},               // no server selected
  };
  for (const auto& c : cases) {
    ObserverState s = engine::observerStart(kT0, "A");
    s.ticks = c.ticks;
    s.best = c.best;
    s.total = c.total;
    EXPECT_EQ(engine::minuteDue(s), c.minute) << c.ticks;
    EXPECT_EQ(engine::recordDue(s, c.tag), c.record) << c.ticks << " " << c.best << " " << c.total << " " << c.tag;
  }
}

// 30 minutes in (the default "slowSwitchEverySec"), a download passed
// 60 s ago, this server usually delivers 900 KB/s here.
TEST(ObserveRulesTest, TheMinuteRemembersTheUsualRateAndSeesAThrottle) {
  struct Case {
    const char* name;
    int64_t bestKBs;
    engine::Observed prev{900 * 1024, kNowUnix - 3600};
    std::optional<base::Duration> successAgo = 60s;
    base::Duration sinceThrottle = 1800s;
    bool slowSwitch = true;
  };
  // A throttle needs a rate under 1024 KB/s, a usual rate above three times it, a pass at most 120
  // s old and 1800 s since the last throttle. 3 × 299 = 897 is below 900, while 3 × 300 is not.
  // The rate is stored when nothing is known, when it beats the usual one, or when that one is 72
  // hours old. In the 72-hour row both happen: the throttle is judged against the old rate
  // although it is being replaced.
  const Case cases[] = {
      {"250 KB/s: throttled", 250},
      {"300 KB/s: 900 is not above 3 × 300", 300},
      {"299 KB/s", 299},
      {"no download passed lately", 250, {900 * 1024, kNowUnix - 3600}, std::nullopt},
      {"the last one passed 121 s ago", 250, {900 * 1024, kNowUnix - 3600}, 121s},
      {"the last one passed 120 s ago", 250, {900 * 1024, kNowUnix - 3600}, 120s},
      {"a throttle switch 1799 s ago", 250, {900 * 1024, kNowUnix - 3600}, 60s, 1799s},
      {"turned off", 250, {900 * 1024, kNowUnix - 3600}, 60s, 1800s, false},
      {"nothing known here: remembered", 250, {0, 0}},
      {"faster than the usual: remembered", 1000, {900 * 1024, kNowUnix - 3600}},
      {"a usual rate 72 hours old: replaced", 250, {900 * 1024, kNowUnix - 72 * 3600}},
      {"a usual rate a second younger: kept", 250, {900 * 1024, kNowUnix - 72 * 3600 + 1}},
      {"at the top of the slow range", 1024, {4000 * 1024, kNowUnix - 3600}},
      {"just under it", 1023, {4000 * 1024, kNowUnix - 3600}},
  };
  const bool want[][2] = {
      // store, throttle
      {false, true},  {false, false}, {false, true},  {false, false}, {false, false},
      {false, true},  {false, false}, {false, false}, {true, false},  {true, false},
      {true, true},   {false, true},  {false, false}, {false, true},
  };
  // The two tables are matched by position, so a row added to one needs its answer at the same
  // place in the other; this catches a differing count but not a differing order.
  static_assert(std::size(cases) == std::size(want));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    acct::Remote remote;
    remote.slowSwitch = c.slowSwitch;
    ObserverState s = engine::observerStart(kT0, "A");
    const base::SteadyPoint now = at(1800s);
    s.lastThrottle = now - c.sinceThrottle;
    if (c.successAgo) s.lastWaitSuccess = now - *c.successAgo;
    s.best = c.bestKBs * 1024;
    engine::MinuteStep step = engine::onMinute(s, c.prev, kNowUnix, now, remote);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(step.store.has_value(), want[i][0]);
    if (step.store) {
      EXPECT_EQ(*step.store, (engine::Observed{c.bestKBs * 1024, kNowUnix}));
    }
    EXPECT_EQ(step.throttle.has_value(), want[i][1]);
    if (step.throttle) {
      EXPECT_EQ(step.throttle->nowKBs, c.bestKBs);
      EXPECT_EQ(step.throttle->usualKBs, c.prev.Bps / 1024);
      EXPECT_EQ(step.state.lastThrottle, now);
    } else {
      EXPECT_EQ(step.state.lastThrottle, s.lastThrottle);
    }
    // onMinute works from the minute's best, so the clearing is a separate step that has to come
    // after it.
    EXPECT_EQ(engine::endMinute(step.state).best, 0);
  }
}

TEST(ObserveRulesTest, AReturnFromReserveIsLookedForEveryFiveMinutes) {
  struct Tick {
    base::Duration at;
    bool reserve;
    bool ask;
  };
  // The ask at 300 s restarts the five minutes, so 598 s is too early. At 600 s the time is up but
  // the reserve is not in use: no ask, and the timer is left as it was. That is why the ask comes
  // at 602 s and not five minutes later.
  const std::vector<Tick> ticks = {
      {2s, true, false}, {298s, true, false}, {300s, true, true},  {302s, true, false},
      {598s, true, false}, {600s, false, false}, {602s, true, true},
  };
  acct::Remote remote;
  ObserverState s = engine::observerStart(kT0, "A");
  for (const auto& t : ticks) {
    engine::Ask a = engine::onReserveCheck(s, t.reserve, at(t.at), remote);
    EXPECT_EQ(a.ask, t.ask) << t.at.count();
    s = a.state;
  }
  remote.reserveReturn = false;
  EXPECT_FALSE(engine::onReserveCheck(s, true, at(3600s), remote).ask);
}

TEST(ObserveRulesTest, NamesFailingTwiceOnALiveChannelRestartTheCore) {
  struct Check {
    bool probe, nameFailed, ask;
  };
  struct Case {
    const char* name;
    std::vector<Check> checks;
  };
  // The ask clears the count, so the third failure in a row is a first one again. A failed probe
  // leaves the count as it was: the failure before it and the one after still make two. A name
  // that resolves on a live channel sets it back to zero.
  const Case cases[] = {
      {"two failures in a row", {{true, true, false}, {true, true, true}, {true, true, false}}},
      {"a dead channel says nothing of names", {{true, true, false}, {false, false, false}, {true, true, true}}},
      {"a success in between", {{true, true, false}, {true, false, false}, {true, true, false}}},
  };
  for (const auto& c : cases) {
    ObserverState s = engine::observerStart(kT0, "A");
    for (size_t i = 0; i < c.checks.size(); ++i) {
      engine::Ask a = engine::afterNameCheck(s, c.checks[i].probe, c.checks[i].nameFailed);
      EXPECT_EQ(a.ask, c.checks[i].ask) << c.name << ", check " << i + 1;
      s = a.state;
    }
  }
}

TEST(ObserveRulesTest, TheNameCheckRunsOnceAMinuteInAdapterMode) {
  struct Case {
    bool tun, nameWatch;
    base::Duration now;
    bool run;
  };
  const Case cases[] = {
      {true, true, 59s, false}, {true, true, 60s, true}, {false, true, 600s, false}, {true, false, 600s, false}};
  for (const auto& c : cases) {
    acct::Remote remote;
    remote.nameWatch = c.nameWatch;
    engine::Ask a = engine::nameCheckDue(engine::observerStart(kT0, "A"), c.tun, at(c.now), remote);
    EXPECT_EQ(a.ask, c.run) << c.tun << c.nameWatch << " " << c.now.count();
    // The timer moves just when the check runs. While the adapter mode or the switch is off it
    // keeps its old time.
    EXPECT_EQ(a.state.lastName, c.run ? at(c.now) : kT0);
  }
}

// While an action runs the counters say nothing: the readings go, the
// minute's best, the total, the tick count and every timer stay.
TEST(ObserveRulesTest, AnInactiveTickForgetsOnlyTheReadings) {
  ObserverState s = engine::observerStart(kT0, "A");
  s.prevDown = 10;
  s.samples = {{at(2s), 1, 10}};
  s.best = 5;
  s.total = 3 << 20;
  s.ticks = 12;
  s.lastWaitSuccess = at(4s);
  ObserverState got = engine::onInactive(s);
  // Starting from a copy and comparing whole states means that a change to any other compared
  // field fails the test. Without prevDown the next reading yields no rate, so bytes moved during
  // the action are not counted as the server's speed.
  ObserverState want = s;
  want.prevDown.reset();
  want.samples.clear();
  EXPECT_EQ(got, want);
}

}  // namespace
