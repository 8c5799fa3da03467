// Background tasks that their owner waits for before it goes: the engine's
// own (the watch loop, the observer, reports, the automatic connect) and a
// core runner's exit watchers.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace nerio::engine {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  // Waits for every task still running.
  ~Tasks() { wait(); }

  // Starts `task` as the background task `name` under the crash guard.
  // Any thread may call it.
  void spawn(const std::string& name, std::function<void()> task);
  // Returns once no task runs (those started meanwhile included).
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;  // protected by mu_
};

}  // namespace nerio::engine
