// The clock the engine's timers run on. Production code uses realClock();
// tests give loops a FakeClock whose time moves only when the test says,
// so a loop that sleeps for an hour is tested in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/signal.h"

namespace nerio::base {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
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

class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000))) : now_(start) {}
  TimePoint now() override;
  void sleep(Duration d) override;
  bool wait(Waitable& w, Duration d) override;
  void advance(Duration d);
  // Blocks (in real time, up to `limit`) until at least `n` threads are
  // sleeping or waiting on this clock for a moment still ahead of it (a
  // thread whose wait an advance already ended does not count); false on
  // time-out.
  bool awaitWaiters(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  std::mutex m_;
  std::condition_variable cv_;
  TimePoint now_;
  std::multiset<TimePoint> deadlines_;  // of the threads waiting now
};

// A clock that runs `factor` times faster than real time and can also be
// moved on at once. Tests of loops that talk to real processes over real
// sockets use it: minutes of the loop's time pass in seconds, while the
// real peers keep the proportion of their answers to the loop's time-outs.
class ScaledClock : public Clock {
 public:
  explicit ScaledClock(double factor, TimePoint start = std::chrono::system_clock::now());
  TimePoint now() override;
  void sleep(Duration d) override;
  bool wait(Waitable& w, Duration d) override;
  Duration realSpan(Duration d) override;
  // Moves the time on by `d` at once; sleepers whose moment has come wake.
  void jump(Duration d);

 private:
  const double factor_;
  const TimePoint start_;
  const std::chrono::steady_clock::time_point realStart_;
  std::mutex m_;
  std::condition_variable cv_;
  Duration jumped_{0};
};

// Unix seconds of a time point.
inline int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t unixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace nerio::base
