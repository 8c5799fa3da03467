#include "base/clock.h"

#include <algorithm>
#include <thread>

namespace nerio::base {

namespace {
class RealClock : public Clock {
 public:
  TimePoint now() override { return std::chrono::system_clock::now(); }
  void sleep(Duration d) override { std::this_thread::sleep_for(d); }
  bool wait(Waitable& w, Duration d) override { return w.waitReal(d); }
};
}  // namespace

Clock& realClock() {
  static RealClock c;
  return c;
}

TimePoint FakeClock::now() {
  std::lock_guard<std::mutex> l(m_);
  return now_;
}

void FakeClock::sleep(Duration d) {
  std::unique_lock<std::mutex> l(m_);
  TimePoint deadline = now_ + d;
  auto it = deadlines_.insert(deadline);
  cv_.notify_all();
  cv_.wait(l, [&] { return now_ >= deadline; });
  deadlines_.erase(it);
  cv_.notify_all();
}

bool FakeClock::wait(Waitable& w, Duration d) {
  TimePoint deadline;
  std::multiset<TimePoint>::iterator it;
  {
    std::lock_guard<std::mutex> l(m_);
    deadline = now_ + d;
    it = deadlines_.insert(deadline);
    cv_.notify_all();
  }
  bool got = false;
  for (;;) {
    if (w.ready()) {
      got = true;
      break;
    }
    {
      std::lock_guard<std::mutex> l(m_);
      if (now_ >= deadline) break;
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
  now_ += d;
  cv_.notify_all();
}

bool FakeClock::awaitWaiters(int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_for(l, limit, [&] {
    return std::distance(deadlines_.upper_bound(now_), deadlines_.end()) >= n;
  });
}

ScaledClock::ScaledClock(double factor, TimePoint start)
    : factor_(factor), start_(start), realStart_(std::chrono::steady_clock::now()) {}

TimePoint ScaledClock::now() {
  auto real = std::chrono::steady_clock::now() - realStart_;
  std::lock_guard<std::mutex> l(m_);
  return start_ + std::chrono::duration_cast<Duration>(real * factor_) + jumped_;
}

Duration ScaledClock::realSpan(Duration d) { return std::chrono::duration_cast<Duration>(d / factor_); }

namespace {
// A jump is noticed within this much real time.
constexpr auto kScaledSlice = std::chrono::milliseconds(5);
}  // namespace

void ScaledClock::sleep(Duration d) {
  TimePoint deadline = now() + d;
  for (;;) {
    Duration left = deadline - now();
    if (left <= Duration::zero()) return;
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, std::min<Duration>(realSpan(left), kScaledSlice));
  }
}

bool ScaledClock::wait(Waitable& w, Duration d) {
  TimePoint deadline = now() + d;
  for (;;) {
    if (w.ready()) return true;
    Duration left = deadline - now();
    if (left <= Duration::zero()) return false;
    if (w.waitReal(std::min<Duration>(realSpan(left), kScaledSlice))) return true;
  }
}

void ScaledClock::jump(Duration d) {
  std::lock_guard<std::mutex> l(m_);
  jumped_ += d;
  cv_.notify_all();
}

}  // namespace nerio::base
