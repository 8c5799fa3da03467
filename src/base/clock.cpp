#include "base/clock.h"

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

}  // namespace nerio::base
