#include "engine/tasks.h"

#include "engine/journal.h"

namespace nerio::engine {

void Tasks::spawn(const std::string& name, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++running_;
  }
  guard(name, [this, task = std::move(task)] {
    // Counted down however the task ends: the guard catches what escapes.
    struct Done {
      Tasks* tasks;
      ~Done() {
        std::lock_guard<std::mutex> l(tasks->mu_);
        --tasks->running_;
        tasks->done_.notify_all();
      }
    } done{this};
    task();
  });
}

void Tasks::wait() {
  std::unique_lock<std::mutex> l(mu_);
  done_.wait(l, [&] { return running_ == 0; });
}

}  // namespace nerio::engine
