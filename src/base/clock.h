// The clock the engine's timers run on. Production code uses realClock();
// tests give loops a FakeClock whose time moves only when the test says,
// so a loop that sleeps for an hour is tested in milliseconds.
//
// A clock tells two times. The steady time only ever moves forward at the
// pace of real time: every duration (a ticker, a time-out, a pause, how
// long ago something happened in this run) is measured on it, so that
// time synchronisation or a user fixing the date cannot stop a loop or
// stretch a rate. The wall time is the date and time of day: it is only
// for stamps that are shown or stored, and it may step back or forward at
// any moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/signal.h"

namespace nerio::base {

using TimePoint = std::chrono::system_clock::time_point;    // on the wall time
using SteadyPoint = std::chrono::steady_clock::time_point;  // on the steady time
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Now on the steady time; differences of two readings are durations.
  virtual SteadyPoint steady() = 0;
  // Now on the wall time; only for stamps.
  virtual TimePoint wall() = 0;
  // Sleeps and waits last `d` of the steady time.
  virtual void sleep(Duration d) = 0;
  // Waits until `w` is ready or `d` of this clock's time has passed; true
  // when `w` became ready.
  virtual bool wait(Waitable& w, Duration d) = 0;
  // How long `d` of this clock's time lasts in real time. Limits that the
  // network enforces (a request's time-out) are given in it, so that they
  // keep their proportion to the clock's waits.
  virtual Duration realSpan(Duration d) { return d; }
};

Clock& realClock();

// A clock whose two times move only when the test says: `advance` moves
// both, as time passing does; `stepWall` moves the wall time alone, as a
// date set by hand or by time synchronisation does.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint wallStart = TimePoint(std::chrono::seconds(1'700'000'000)),
                     SteadyPoint steadyStart = SteadyPoint(std::chrono::hours(100)))
      : wall_(wallStart), steady_(steadyStart) {}
  SteadyPoint steady() override;
  TimePoint wall() override;
  void sleep(Duration d) override;
  bool wait(Waitable& w, Duration d) override;
  void advance(Duration d);
  // `d` may be negative.
  void stepWall(Duration d);
  // Blocks (in real time, up to `limit`) until at least `n` threads are
  // sleeping or waiting on this clock for a moment still ahead of it (a
  // thread whose wait an advance already ended does not count); false on
  // time-out.
  bool awaitWaiters(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  std::mutex m_;
  std::condition_variable cv_;
  TimePoint wall_;
  SteadyPoint steady_;
  std::multiset<SteadyPoint> deadlines_;  // of the threads waiting now
};

// A clock that runs `factor` times faster than real time and can also be
// moved on at once, or held still. Tests of loops that talk to real
// processes over real sockets use it: minutes of the loop's time pass in
// seconds, while the real peers keep the proportion of their answers to
// the loop's time-outs.
class ScaledClock : public Clock {
 public:
  explicit ScaledClock(double factor, TimePoint wallStart = std::chrono::system_clock::now());
  SteadyPoint steady() override;
  TimePoint wall() override;
  void sleep(Duration d) override;
  bool wait(Waitable& w, Duration d) override;
  Duration realSpan(Duration d) override;
  // Moves both times on by `d` at once; sleepers whose moment has come
  // wake.
  void jump(Duration d);
  // Moves the wall time alone by `d`, which may be negative.
  void stepWall(Duration d);
  // Holds both times still until `thaw`, as a computer asleep sees them
  // (a jump still moves them); so that a test can also place each tick of
  // a loop at a moment of its choosing.
  void freeze();
  void thaw();
  // As FakeClock's; tells something only while the clock is frozen, when
  // no moment ahead comes by itself.
  bool awaitWaiters(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  Duration elapsedLocked();
  void noteWaiter(SteadyPoint deadline, bool add);

  const double factor_;
  const TimePoint wallStart_;
  const SteadyPoint steadyStart_;
  std::mutex m_;
  std::condition_variable cv_;
  Duration base_{0};  // elapsed up to realSince_, jumps included
  std::chrono::steady_clock::time_point realSince_;
  bool frozen_ = false;
  Duration wallStep_{0};
  std::multiset<SteadyPoint> deadlines_;  // of the threads waiting now
};

// Unix seconds of a time point.
inline int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t unixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace nerio::base
