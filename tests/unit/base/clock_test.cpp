// The timing primitives the engine's loops run on: the stop signal, the
// one-place mailbox, the test clock moved by hand and the clock that runs
// faster than real time.
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/signal.h"
#include "testutil/testutil.h"

using namespace nerio;
using namespace std::chrono_literals;
using base::FakeClock;
using base::Mailbox;
using base::ScaledClock;
using base::Signal;

namespace {

TEST(SignalTest, ClosesOnceAndWakesItsWaiters) {
  Signal s;
  EXPECT_FALSE(s.closed());
  EXPECT_FALSE(s.ready());
  EXPECT_FALSE(s.waitReal(20ms));

  std::atomic<bool> woke{false}, timedWake{false};
  std::thread waiter([&] {
    s.wait();
    woke = true;
  });
  std::thread timed([&] { timedWake = s.waitReal(std::chrono::hours(1)); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  EXPECT_TRUE(s.close()) << "the first close closes";
  EXPECT_FALSE(s.close()) << "a second close is no news";
  waiter.join();
  timed.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(timedWake);
  EXPECT_TRUE(s.closed());
  EXPECT_TRUE(s.waitReal(0ms));
}

TEST(MailboxTest, HoldsOneItemAndDropsWhatComesWhileItWaits) {
  Mailbox<std::string> box;
  EXPECT_FALSE(box.ready());
  EXPECT_FALSE(box.tryTake().has_value());
  EXPECT_TRUE(box.tryPut("first"));
  EXPECT_FALSE(box.tryPut("second")) << "a full mailbox drops the new item";
  EXPECT_TRUE(box.ready());
  EXPECT_TRUE(box.waitReal(0ms));
  EXPECT_EQ(box.tryTake(), "first");
  EXPECT_FALSE(box.ready());
  EXPECT_FALSE(box.tryTake().has_value()) << "a take empties the box";
  EXPECT_TRUE(box.tryPut("third")) << "an emptied box takes the next item";
  EXPECT_EQ(box.tryTake(), "third");

  // A put never waits, and wakes a waiting taker.
  std::atomic<bool> got{false};
  std::thread taker([&] { got = box.waitReal(std::chrono::hours(1)); });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(box.tryPut("wake"));
  taker.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(box.tryTake(), "wake");
}

TEST(FakeClockTest, MovesOnlyWhenAdvanced) {
  const base::TimePoint start(std::chrono::seconds(1'700'000'000));
  const base::SteadyPoint steadyStart(std::chrono::hours(5));
  FakeClock clock(start, steadyStart);
  EXPECT_EQ(clock.wall(), start);
  EXPECT_EQ(clock.steady(), steadyStart);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clock.wall(), start) << "real time does not move it";
  EXPECT_EQ(clock.steady(), steadyStart) << "real time does not move it";
  clock.advance(90s);
  EXPECT_EQ(clock.wall(), start + 90s);
  EXPECT_EQ(clock.steady(), steadyStart + 90s);
  EXPECT_EQ(clock.realSpan(7s), 7s);

  // The date set back or forward moves the wall time alone.
  clock.stepWall(-std::chrono::hours(1));
  EXPECT_EQ(clock.wall(), start + 90s - std::chrono::hours(1));
  EXPECT_EQ(clock.steady(), steadyStart + 90s);
  clock.stepWall(std::chrono::hours(2));
  EXPECT_EQ(clock.wall(), start + 90s + std::chrono::hours(1));
  EXPECT_EQ(clock.steady(), steadyStart + 90s);

  // A sleeper wakes once the steady time has moved past its moment, not
  // before, whatever the wall time does.
  std::atomic<bool> slept{false};
  std::thread sleeper([&] {
    clock.sleep(10s);
    slept = true;
  });
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.stepWall(std::chrono::hours(1));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(slept);
  clock.advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(slept);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(slept);
  EXPECT_FALSE(clock.awaitWaiters(1, 20ms)) << "nobody waits any more";

  // A wait ends when its waitable is ready, or when the time is up.
  Signal ready, never;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = clock.wait(ready, std::chrono::hours(1)) ? 1 : 0; });
  ASSERT_TRUE(clock.awaitWaiters(1));
  ready.close();
  waiter.join();
  EXPECT_EQ(result, 1);
  result = -1;
  std::thread timedOut([&] { result = clock.wait(never, 5s) ? 1 : 0; });
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(5s);
  timedOut.join();
  EXPECT_EQ(result, 0);
}

TEST(ScaledClockTest, RunsFasterAndJumpsWakeSleepersAndWaiters) {
  ScaledClock clock(10);
  EXPECT_EQ(clock.realSpan(10s), 1s);
  EXPECT_EQ(clock.realSpan(50ms), 5ms);

  // Ten times real time: 50 ms of real time are at least 500 ms of its own,
  // on both times.
  auto before = clock.steady();
  auto wallBefore = clock.wall();
  auto realBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(50ms);
  auto realTook = std::chrono::steady_clock::now() - realBefore;
  EXPECT_GE(clock.steady() - before, realTook * 10);
  EXPECT_GE(clock.wall() - wallBefore, realTook * 10);

  // A sleep of its time lasts a tenth of it in real time.
  realBefore = std::chrono::steady_clock::now();
  before = clock.steady();
  clock.sleep(500ms);
  EXPECT_GE(clock.steady() - before, 500ms);
  EXPECT_GE(std::chrono::steady_clock::now() - realBefore, 50ms);

  // A jump moves the time on at once and ends an hour's sleep and wait.
  std::atomic<bool> slept{false};
  std::atomic<int> waited{-1};
  Signal never;
  std::thread sleeper([&] {
    clock.sleep(std::chrono::hours(1));
    slept = true;
  });
  std::thread waiter([&] { waited = clock.wait(never, std::chrono::hours(1)) ? 1 : 0; });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(slept);
  EXPECT_EQ(waited, -1);
  before = clock.steady();
  wallBefore = clock.wall();
  clock.jump(std::chrono::hours(1));
  EXPECT_GE(clock.steady() - before, std::chrono::hours(1));
  EXPECT_GE(clock.wall() - wallBefore, std::chrono::hours(1));
  EXPECT_TRUE(testutil::eventually([&] { return slept && waited != -1; }, 5000ms));
  sleeper.join();
  waiter.join();
  EXPECT_EQ(waited, 0) << "the wait timed out; its signal never closed";

  // A waitable that becomes ready ends the wait at once.
  Signal soon;
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    soon.close();
  });
  EXPECT_TRUE(clock.wait(soon, std::chrono::hours(1)));
  closer.join();
}

TEST(ScaledClockTest, TheWallTimeStepsAloneAndAFrozenClockStandsStill) {
  ScaledClock clock(10);
  // A step of the date moves no sleeper's moment.
  std::atomic<bool> slept{false};
  std::thread sleeper([&] {
    clock.sleep(std::chrono::hours(1));
    slept = true;
  });
  ASSERT_TRUE(testutil::eventually([&] { return clock.awaitWaiters(1, 0ms); }));
  auto before = clock.steady();
  auto wallBefore = clock.wall();
  clock.stepWall(std::chrono::hours(2));
  EXPECT_GE(clock.wall() - wallBefore, std::chrono::hours(2));
  EXPECT_LT(clock.steady() - before, std::chrono::minutes(1));
  clock.stepWall(-std::chrono::hours(3));
  EXPECT_LT(clock.wall(), wallBefore - std::chrono::minutes(59));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(slept);

  // Frozen, neither time moves by itself; a jump still moves both, and
  // ends the sleep; the waiters counted are those still waiting.
  clock.freeze();
  before = clock.steady();
  wallBefore = clock.wall();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(clock.steady(), before);
  EXPECT_EQ(clock.wall(), wallBefore);
  EXPECT_TRUE(clock.awaitWaiters(1, 0ms));
  EXPECT_FALSE(clock.awaitWaiters(2, 20ms));
  clock.jump(std::chrono::hours(1));
  EXPECT_EQ(clock.steady(), before + std::chrono::hours(1));
  EXPECT_EQ(clock.wall(), wallBefore + std::chrono::hours(1));
  sleeper.join();
  EXPECT_TRUE(slept);
  EXPECT_FALSE(clock.awaitWaiters(1, 20ms)) << "nobody waits any more";
  // A wait of a frozen clock ends only by its waitable or a jump.
  std::atomic<int> waited{-1};
  Signal never;
  std::thread waiter([&] { waited = clock.wait(never, 1s) ? 1 : 0; });
  ASSERT_TRUE(clock.awaitWaiters(1));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(waited, -1) << "a second of the clock is a tenth in real time, but the clock stands";
  clock.thaw();
  waiter.join();
  EXPECT_EQ(waited, 0);
  EXPECT_GT(clock.steady(), before + std::chrono::hours(1) + 1s);
}

}  // namespace
