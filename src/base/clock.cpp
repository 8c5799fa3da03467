/*
 * Implements three clocks behind one interface: real time, a time moved by hand, and real time
 * multiplied by a factor. The fake and scaled clocks turn each sleep or wait into a deadline on
 * the steady time and keep it in a multiset under their mutex until the thread leaves. Moving the
 * time wakes the sleepers to check their deadlines again, and awaitWaiters counts the deadlines
 * still ahead, so a test can let its threads settle before it moves the time.
 */
#include "base/clock.h"

#include <algorithm>
#include <thread>

namespace nerio::base {

namespace {
class RealClock : public Clock {
 public:
  SteadyPoint steady() override { return std::chrono::steady_clock::now(); }
  TimePoint wall() override { return std::chrono::system_clock::now(); }
  void sleep(Duration d) override { std::this_thread::sleep_for(d); }
  bool wait(Waitable& w, Duration d) override { return w.waitReal(d); }
};
}  // namespace

Clock& realClock() {
  static RealClock c;
  return c;
}

SteadyPoint FakeClock::steady() {
  std::lock_guard<std::mutex> l(m_);
  return steady_;
}

TimePoint FakeClock::wall() {
  std::lock_guard<std::mutex> l(m_);
  return wall_;
}

// A zero or negative `d` returns without blocking, since the deadline is already reached.
void FakeClock::sleep(Duration d) {
  std::unique_lock<std::mutex> l(m_);
  SteadyPoint deadline = steady_ + d;
  auto it = deadlines_.insert(deadline);
  // Wakes awaitWaiters, whose count has just changed; sleepers woken too find their deadline
  // unreached and go on waiting.
  cv_.notify_all();
  cv_.wait(l, [&] { return steady_ >= deadline; });
  deadlines_.erase(it);
  cv_.notify_all();
}

bool FakeClock::wait(Waitable& w, Duration d) {
  SteadyPoint deadline;
  std::multiset<SteadyPoint>::iterator it;
  {
    std::lock_guard<std::mutex> l(m_);
    deadline = steady_ + d;
    // The iterator stays valid while other threads insert and erase, so each thread removes its
    // own entry even among equal deadlines.
    it = deadlines_.insert(deadline);
    cv_.notify_all();
  }
  bool got = false;
  for (;;) {
    // Checked before the deadline, so a ready `w` wins even when `d` is zero. m_ is not held while
    // `w` is called.
    if (w.ready()) {
      got = true;
      break;
    }
    {
      std::lock_guard<std::mutex> l(m_);
      if (steady_ >= deadline) break;
    }
    // The waitable has its own condition variable; poll it briefly so that
    // both it and the fake time are noticed.
    if (w.waitReal(std::chrono::milliseconds(1))) {
      got = true;
      break;
    }
  }
  std::lock_guard<std::mutex> l(m_);
  deadlines_.erase(it);
  cv_.notify_all();
  return got;
}

void FakeClock::advance(Duration d) {
  std::lock_guard<std::mutex> l(m_);
  steady_ += d;
  wall_ += d;
  cv_.notify_all();
}

void FakeClock::stepWall(Duration d) {
  std::lock_guard<std::mutex> l(m_);
  wall_ += d;
}

bool FakeClock::awaitWaiters(int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_for(l, limit, [&] {
    // upper_bound skips deadlines equal to the present: with the time at 100 h and deadlines at
    // 100 h and 101 h, one waiter counts.
    return std::distance(deadlines_.upper_bound(steady_), deadlines_.end()) >= n;
  });
}

ScaledClock::ScaledClock(double factor, TimePoint wallStart)
    : factor_(factor),
      wallStart_(wallStart),
      steadyStart_(std::chrono::steady_clock::now()),
      realSince_(std::chrono::steady_clock::now()) {}

// Call with m_ held. With factor 60 and base_ 10 s, 2 s of real time since realSince_ give 130 s.
Duration ScaledClock::elapsedLocked() {
  if (frozen_) return base_;
  auto real = std::chrono::steady_clock::now() - realSince_;
  return base_ + std::chrono::duration_cast<Duration>(real * factor_);
}

SteadyPoint ScaledClock::steady() {
  std::lock_guard<std::mutex> l(m_);
  return steadyStart_ + elapsedLocked();
}

TimePoint ScaledClock::wall() {
  std::lock_guard<std::mutex> l(m_);
  return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsedLocked() + wallStep_);
}

Duration ScaledClock::realSpan(Duration d) { return std::chrono::duration_cast<Duration>(d / factor_); }

namespace {
// A jump or a thaw is noticed within this much real time.
constexpr auto kScaledSlice = std::chrono::milliseconds(5);
}  // namespace

// Erases through find, because erasing by value would also remove other threads' equal deadlines.
void ScaledClock::noteWaiter(SteadyPoint deadline, bool add) {
  std::lock_guard<std::mutex> l(m_);
  if (add) deadlines_.insert(deadline);
  else deadlines_.erase(deadlines_.find(deadline));
  cv_.notify_all();
}

void ScaledClock::sleep(Duration d) {
  const SteadyPoint deadline = steady() + d;
  noteWaiter(deadline, true);
  for (;;) {
    Duration left = deadline - steady();
    if (left <= Duration::zero()) break;
    std::unique_lock<std::mutex> l(m_);
    // With factor 60, 60 s left is 1 s of real time, cut to a 5 ms slice; 120 ms left waits 2 ms.
    // While frozen, `left` stays the same and the loop keeps polling.
    cv_.wait_for(l, std::min<Duration>(realSpan(left), kScaledSlice));
  }
  noteWaiter(deadline, false);
}

bool ScaledClock::wait(Waitable& w, Duration d) {
  const SteadyPoint deadline = steady() + d;
  noteWaiter(deadline, true);
  bool got = false;
  for (;;) {
    if (w.ready()) {
      got = true;
      break;
    }
    Duration left = deadline - steady();
    if (left <= Duration::zero()) break;
    if (w.waitReal(std::min<Duration>(realSpan(left), kScaledSlice))) {
      got = true;
      break;
    }
  }
  noteWaiter(deadline, false);
  return got;
}

void ScaledClock::jump(Duration d) {
  std::lock_guard<std::mutex> l(m_);
  // `d` is in this clock's time, so the factor is not applied.
  base_ += d;
  cv_.notify_all();
}

void ScaledClock::stepWall(Duration d) {
  std::lock_guard<std::mutex> l(m_);
  wallStep_ += d;
}

void ScaledClock::freeze() {
  std::lock_guard<std::mutex> l(m_);
  if (frozen_) return;
  // Must come before frozen_ is set, after which elapsedLocked returns the old base_ and the time
  // run since realSince_ would be lost.
  base_ = elapsedLocked();
  frozen_ = true;
}

void ScaledClock::thaw() {
  std::lock_guard<std::mutex> l(m_);
  if (!frozen_) return;
  // Restarts the real-time measure so that the frozen span is not counted.
  realSince_ = std::chrono::steady_clock::now();
  frozen_ = false;
  cv_.notify_all();
}

bool ScaledClock::awaitWaiters(int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_for(l, limit, [&] {
    return std::distance(deadlines_.upper_bound(steadyStart_ + elapsedLocked()), deadlines_.end()) >= n;
  });
}

}  // namespace nerio::base
