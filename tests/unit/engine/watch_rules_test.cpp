// The watch loop's decisions, case by case: strikes against their limits,
// a silent server against an internet that is down, the adapter's count,
// the timing of the health report and of the download check.
#include "engine/watch_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace nerio;
using namespace std::chrono_literals;
using engine::AdapterAction;
using engine::LeaveCause;
using engine::StrikeAction;
using engine::WatchState;

namespace {

const base::SteadyPoint kT0 = base::SteadyPoint{} + 1000h;

base::SteadyPoint at(base::Duration d) { return kT0 + d; }

acct::Remote strikes(int64_t restartOnStrike, int64_t toSwitch) {
  acct::Remote r;
  r.restartCoreOnStrike = restartOnStrike;
  r.strikesToSwitch = toSwitch;
  return r;
}

const char* name(StrikeAction a) {
  switch (a) {
    case StrikeAction::Wait: return "wait";
    case StrikeAction::RestartCore: return "restart";
    case StrikeAction::SwitchUnlessInternetDown: return "switch";
  }
  return "?";
}

TEST(WatchRulesTest, AFailedProbeCountsAStrikeAgainstTheLimits) {
  struct Case {
    int64_t restartOnStrike, toSwitch;
    int before;
    StrikeAction want;
    int after;
  };
  const Case cases[] = {
      // The defaults: a restart at the first strike, a switch at the second.
      {1, 2, 0, StrikeAction::RestartCore, 1},
      {1, 2, 1, StrikeAction::SwitchUnlessInternetDown, 0},
      // Restart off: only the switch, after its count of strikes.
      {0, 2, 0, StrikeAction::Wait, 1},
      {0, 2, 1, StrikeAction::SwitchUnlessInternetDown, 0},
      // A restart at or after the switch threshold never comes.
      {2, 2, 0, StrikeAction::Wait, 1},
      {2, 2, 1, StrikeAction::SwitchUnlessInternetDown, 0},
      {3, 2, 1, StrikeAction::SwitchUnlessInternetDown, 0},
      // 1 is not below 1: the first strike switches.
      {1, 1, 0, StrikeAction::SwitchUnlessInternetDown, 0},
      // A later restart, and waits on either side of it.
      {2, 4, 0, StrikeAction::Wait, 1},
      {2, 4, 1, StrikeAction::RestartCore, 2},
      {2, 4, 2, StrikeAction::Wait, 3},
      {2, 4, 3, StrikeAction::SwitchUnlessInternetDown, 0},
      // A count beyond the threshold (the tuning shrank meanwhile) switches too.
      {1, 2, 5, StrikeAction::SwitchUnlessInternetDown, 0},
  };
  for (const auto& c : cases) {
    WatchState s;
    s.channelFails = c.before;
    s.adapterFails = 2;
    engine::StrikeStep got = engine::onFailedProbe(s, strikes(c.restartOnStrike, c.toSwitch));
    SCOPED_TRACE(::testing::Message() << "restart at " << c.restartOnStrike << ", switch at " << c.toSwitch
                                      << ", strikes before " << c.before);
    EXPECT_STREQ(name(got.action), name(c.want));
    EXPECT_EQ(got.state.channelFails, c.after);
    EXPECT_EQ(got.state.adapterFails, 2) << "the adapter's count is not the probe's";
  }
}

// Ticks in a row, each probe failing, with the restart's outcome in
// between: a revived channel starts its count anew, a silent one goes on
// to the switch at the next strike.
TEST(WatchRulesTest, StrikesOverTicksWithTheRestartsOutcome) {
  struct Case {
    const char* name;
    std::vector<bool> revived;  // the outcome of each restart, in turn
    std::vector<StrikeAction> want;
  };
  const Case cases[] = {
      {"silent after the restart", {false, false},
       {StrikeAction::RestartCore, StrikeAction::SwitchUnlessInternetDown, StrikeAction::RestartCore}},
      {"revived each time", {true, true, true},
       {StrikeAction::RestartCore, StrikeAction::RestartCore, StrikeAction::RestartCore}},
  };
  const acct::Remote remote = strikes(1, 2);
  for (const auto& c : cases) {
    WatchState s;
    size_t restarts = 0;
    std::vector<StrikeAction> got;
    for (size_t tick = 0; tick < c.want.size(); ++tick) {
      engine::StrikeStep step = engine::onFailedProbe(s, remote);
      s = step.state;
      got.push_back(step.action);
      if (step.action == StrikeAction::RestartCore) s = engine::afterStrikeRestart(s, c.revived[restarts++]);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// At the switch threshold the internet decides: a server that is silent
// while the internet answers is left; while the internet is down no other
// server would do better, and the count has started again either way.
TEST(WatchRulesTest, InternetDownIsNoReasonToLeave) {
  EXPECT_EQ(engine::afterInternetCheck(true), LeaveCause::Silent);
  EXPECT_EQ(engine::afterInternetCheck(false), std::nullopt);
  WatchState s;
  s.channelFails = 1;
  engine::StrikeStep step = engine::onFailedProbe(s, strikes(1, 2));
  EXPECT_EQ(step.action, StrikeAction::SwitchUnlessInternetDown);
  EXPECT_EQ(step.state.channelFails, 0);
}

// The adapter checks of ticks in a row: (dns, ip) → what the loop does and
// the failure's number.
TEST(WatchRulesTest, AdapterFailuresRestartThenMoveToTheSystemProxy) {
  struct Tick {
    bool dns, ip;
    AdapterAction want;
    int failure;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  };
  const Case cases[] = {
      {"four failures in a row, then a fifth",
       {{false, false, AdapterAction::Failed, 1},
        {false, true, AdapterAction::RestartCore, 2},
        {true, false, AdapterAction::Failed, 3},
        {false, false, AdapterAction::ToProxyMode, 4},
        {false, false, AdapterAction::Failed, 1}}},
      {"a pass in between starts the count again",
       {{false, false, AdapterAction::Failed, 1},
        {true, true, AdapterAction::Passed, 0},
        {false, false, AdapterAction::Failed, 1},
        {false, false, AdapterAction::RestartCore, 2},
        {true, true, AdapterAction::Passed, 0},
        {false, false, AdapterAction::Failed, 1}}},
  };
  for (const auto& c : cases) {
    WatchState s;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      const Tick& t = c.ticks[i];
      s.channelFails = 1;  // a strike before this tick's passing probe
      engine::AdapterStep step = engine::onAdapterCheck(s, t.dns, t.ip);
      s = step.state;
      SCOPED_TRACE(::testing::Message() << c.name << ", tick " << i + 1);
      EXPECT_EQ(step.action, t.want);
      EXPECT_EQ(step.failure, t.failure);
      // A failure ends the tick: its probe passed, so the channel's count
      // is 0; a pass leaves it to the download check.
      EXPECT_EQ(s.channelFails, t.want == AdapterAction::Passed ? 1 : 0);
    }
  }
}

TEST(WatchRulesTest, HealthReportsEarlyAndAtMostOnceAMinute) {
  struct Case {
    std::optional<base::Duration> last;  // since the start
    base::Duration now;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, 0s, true},          {std::nullopt, 359s, true},  {std::nullopt, 360s, false},
      {10s, 69s, false},                 {10s, 70s, true},            {300s, 359s, false},
      {299s, 359s, true},                {299s, 360s, false},
  };
  for (const auto& c : cases) {
    WatchState s;
    s.start = kT0;
    if (c.last) s.lastHealth = at(*c.last);
    EXPECT_EQ(engine::healthDue(s, at(c.now)), c.want)
        << "last " << (c.last ? c.last->count() / 1000000000 : -1) << " s, now " << c.now.count() / 1000000000 << " s";
  }
}

TEST(WatchRulesTest, DownloadCheckEveryIntervalFromTheStartAndTheLastCheck) {
  struct Case {
    base::Duration every, lastBig, now;
    bool run;
  };
  const Case cases[] = {
      {20s, 0s, 19s, false}, {20s, 0s, 20s, true},  {20s, 30s, 49s, false}, {20s, 30s, 50s, true},
      {0s, 0s, 3600s, false},  // zero: off
      {-5s, 0s, 3600s, false},  // below zero: off
  };
  for (const auto& c : cases) {
    WatchState s;
    s.start = kT0;
    s.lastBig = at(c.lastBig);
    s.channelFails = 1;
    engine::DownloadStep step = engine::downloadDue(s, c.every, at(c.now));
    SCOPED_TRACE(::testing::Message() << "every " << c.every.count() << " ns, now " << c.now.count() << " ns");
    EXPECT_EQ(step.run, c.run);
    EXPECT_EQ(step.state.lastBig, c.run ? at(c.now) : at(c.lastBig));
    EXPECT_EQ(step.state.channelFails, 0) << "the probe passed";
  }
}

TEST(WatchRulesTest, WhatLeadsToLeaving) {
  EXPECT_EQ(engine::afterDownload(engine::Download::Stalls), LeaveCause::Frozen);
  EXPECT_EQ(engine::afterDownload(engine::Download::Passes), std::nullopt);
  EXPECT_EQ(engine::afterDownload(engine::Download::InternetDown), std::nullopt);
  EXPECT_EQ(engine::afterRequestRestart(false), LeaveCause::SilentAfterRestart);
  EXPECT_EQ(engine::afterRequestRestart(true), std::nullopt);
}

TEST(WatchRulesTest, AServerReturnedToThatFailsSoonIsBarred) {
  struct Case {
    const char* tag;
    const char* returnedTo;
    base::Duration since;
    bool want;
  };
  const Case cases[] = {
      {"Nerio-A", "Nerio-A", 599s, true},
      {"Nerio-A", "Nerio-A", 600s, false},  // the default "reserveReturnBadSec"
      {"Nerio-A", "Nerio-B", 1s, false},
      {"Nerio-A", "", 1s, false},
      {"", "", 1s, false},  // no server selected: nothing to bar
  };
  const acct::Remote remote;
  for (const auto& c : cases)
    EXPECT_EQ(engine::barReturn(c.tag, c.returnedTo, kT0, kT0 + c.since, remote), c.want)
        << c.tag << " / " << c.returnedTo << " after " << c.since.count() << " ns";
}

}  // namespace
