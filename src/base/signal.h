// Two small synchronisation primitives: a signal that is closed once and
// can be waited for with a time-out, and a mailbox of capacity one whose
// put never waits (a full mailbox drops the new item).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace nerio::base {

// Something a Clock can wait for.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool ready() = 0;
  // Waits at most `limit` of real time; true when ready.
  virtual bool waitReal(std::chrono::nanoseconds limit) = 0;
};

class Signal : public Waitable {
 public:
  // Closes the signal; true for the call that closed it.
  bool close() {
    std::lock_guard<std::mutex> l(m_);
    if (closed_) return false;
    closed_ = true;
    cv_.notify_all();
    return true;
  }
  bool closed() {
    std::lock_guard<std::mutex> l(m_);
    return closed_;
  }
  bool ready() override { return closed(); }
  bool waitReal(std::chrono::nanoseconds limit) override {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] { return closed_; });
  }
  void wait() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return closed_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false;
};

template <class T>
class Mailbox : public Waitable {
 public:
  // Puts without waiting; false (and the item dropped) when full.
  bool tryPut(T item) {
    std::lock_guard<std::mutex> l(m_);
    if (item_) return false;
    item_ = std::move(item);
    cv_.notify_all();
    return true;
  }
  std::optional<T> tryTake() {
    std::lock_guard<std::mutex> l(m_);
    std::optional<T> out = std::move(item_);
    item_.reset();
    return out;
  }
  bool ready() override {
    std::lock_guard<std::mutex> l(m_);
    return item_.has_value();
  }
  bool waitReal(std::chrono::nanoseconds limit) override {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] { return item_.has_value(); });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> item_;
};

}  // namespace nerio::base
